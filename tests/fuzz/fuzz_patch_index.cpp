// The patch index "_patches", which no signature covers: its reader, then what it kept written
// and read again, which must give the same lines with none skipped.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "util/patch_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    size_t skipped = 0;
    const std::vector<dlaunch::PatchLine> lines =
        dlaunch::PatchIndex::read(dlaunch::fuzz::bytes(data, size), skipped);
    for (const dlaunch::PatchLine& l : lines)
        if (l.name.empty() || !dlaunch::PatchIndex::is_md5(l.from_md5) ||
            !dlaunch::PatchIndex::is_md5(l.to_md5) || !dlaunch::PatchIndex::is_md5(l.patch_md5))
            std::abort();
    const std::string text = dlaunch::PatchIndex::write(lines);
    size_t again_skipped = 0;
    const auto again = dlaunch::PatchIndex::read(
        {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, again_skipped);
    if (again != lines || again_skipped != 0) std::abort();
    return 0;
}
