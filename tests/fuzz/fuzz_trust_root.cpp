// The root of trust as it comes from the network, before its signatures are checked: any bytes
// give a root or a refusal with a reason. A root read is exactly the canonical text of its
// fields and signature lines, its thresholds within its roles, no key in two places.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "util/trust_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    using dlaunch::TrustRoot;
    std::string why;
    const auto r = TrustRoot::read(dlaunch::fuzz::bytes(data, size), why);
    if (!r) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (r->version < 1 || r->version > TrustRoot::max_version) std::abort();
    if (r->root_threshold < 1 || r->root_threshold > r->root_keys.size()) std::abort();
    if (r->release_threshold < 1 || r->release_threshold > r->release_keys.size()) std::abort();
    if (r->root_keys.size() > TrustRoot::max_keys || r->release_keys.size() > TrustRoot::max_keys ||
        r->halt_keys.size() > TrustRoot::max_keys || r->signatures.empty())
        std::abort();
    std::vector<dlaunch::Bytes> all = r->root_keys;
    all.insert(all.end(), r->release_keys.begin(), r->release_keys.end());
    all.insert(all.end(), r->halt_keys.begin(), r->halt_keys.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) std::abort();
    if (r->signed_lines != r->lines_to_sign()) std::abort();
    if (dlaunch::fuzz::text(data, size) != TrustRoot::write(r->signed_lines, r->signatures))
        std::abort();
    // The seeds carry no real signature, and no mutation forges one.
    if (!r->self_check()) std::abort();
    return 0;
}
