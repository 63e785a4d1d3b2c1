// The raw patch index "_patches2", which no signature covers: its reader, then what it kept
// written and read again, which must give the same lines with none skipped.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "util/raw_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    size_t skipped = 0;
    const std::vector<dlaunch::RawPatchLine> lines =
        dlaunch::RawPatchIndex::read(dlaunch::fuzz::bytes(data, size), skipped);
    for (const dlaunch::RawPatchLine& l : lines)
        if (l.patch.name.empty() || !dlaunch::PatchIndex::is_md5(l.patch.from_md5) ||
            !dlaunch::PatchIndex::is_md5(l.patch.to_md5) ||
            !dlaunch::PatchIndex::is_md5(l.patch.patch_md5) ||
            !dlaunch::RawPatchIndex::is_encoder(l.encoder))
            std::abort();
    const std::string text = dlaunch::RawPatchIndex::write(lines);
    size_t again_skipped = 0;
    const auto again = dlaunch::RawPatchIndex::read(
        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, again_skipped);
    if (again != lines || again_skipped != 0) std::abort();
    return 0;
}
