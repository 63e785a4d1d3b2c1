// A release's digest file, which the track envelope vouches for by hash but whose reader still
// sees bytes from the network first: read against one of a few manifests (the first byte picks
// it), and what it takes written again must be exactly the text it read.
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "util/release_digests.h"

namespace {

using Entry = dlaunch::ReleaseDigests::Entry;

const std::string kMd5A(32, 'a'), kMd5B(32, 'B');
// None, one, two; the second's MD5 in upper case, as a manifest may write it.
const Entry kTwo[] = {{"sample_game_metadata.so", kMd5A, 1234}, {"Assembly-CSharp.so", kMd5B, 7}};
const std::span<const Entry> kManifests[] = {{}, std::span(kTwo, 1), kTwo};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    if (size == 0) return 0;
    const std::span<const Entry> entries = kManifests[data[0] % std::size(kManifests)];
    std::string why;
    const auto sha =
        dlaunch::ReleaseDigests::read(dlaunch::fuzz::bytes(data + 1, size - 1), entries, why);
    if (!sha) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (sha->size() != entries.size()) std::abort();
    for (const std::string& s : *sha)
        if (!dlaunch::ReleaseDigests::is_sha256(s)) std::abort();
    const std::string text = dlaunch::ReleaseDigests::write(entries, *sha);
    if (text != std::string(reinterpret_cast<const char*>(data + 1), size - 1)) std::abort();
    return 0;
}
