// Patch application: the length of the stream to make (4 bytes, little-endian), the length of the
// base (2 bytes, little-endian), the base, then the patch. A patch is refused or makes exactly
// the length asked for.
#include <cstdlib>

#include "fuzz_env.h"
#include "util/codec_error.h"
#include "util/zpatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    if (size < 6) return 0;
    const size_t length = data[0] | data[1] << 8 | data[2] << 16 | size_t{data[3]} << 24;
    const size_t base = data[4] | data[5] << 8;
    // The device's lengths come from the signed manifest; here they stay small.
    if (length > (size_t{1} << 20) || base > size - 6) return 0;
    try {
        const dlaunch::Bytes out =
            dlaunch::zpatch::apply(dlaunch::fuzz::bytes(data + 6, base),
                                   dlaunch::fuzz::bytes(data + 6 + base, size - 6 - base), length);
        if (out.size() != length) std::abort();
    } catch (const dlaunch::CodecError&) {
    }
    return 0;
}
