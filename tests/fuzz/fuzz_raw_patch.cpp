// A raw patch's rebuild: the module length to make (4 bytes, little-endian), the length of the
// base (2 bytes, little-endian), a flag byte, the base, then the patch. With the flag's low bit
// clear the base is a module, cached as the writer's container of it (as the device's verified
// cache file is); set, the base bytes are the cached container themselves (a cache file damaged
// under its name). A rebuild is refused or gives a container that decodes to exactly the length
// asked for.
#include <cstdlib>

#include "fuzz_env.h"
#include "util/codec_error.h"
#include "util/gzip_resync.h"
#include "util/raw_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    if (size < 7) return 0;
    const size_t length = data[0] | data[1] << 8 | data[2] << 16 | size_t{data[3]} << 24;
    const size_t base = data[4] | data[5] << 8;
    const bool raw_container = data[6] & 1;
    // The device's bound is 64 times the signed manifest's length; here it stays small.
    if (length > (size_t{1} << 20) || base > size - 7) return 0;
    const auto base_bytes = dlaunch::fuzz::bytes(data + 7, base);
    const auto patch = dlaunch::fuzz::bytes(data + 7 + base, size - 7 - base);
    try {
        const dlaunch::Bytes from =
            raw_container
                ? dlaunch::Bytes(base_bytes.begin(), base_bytes.end())
                : dlaunch::Eutil::encrypt(dlaunch::gzip::compress_resynchronising(base_bytes));
        const dlaunch::Bytes out = dlaunch::raw_patch::rebuild(from, patch, length);
        if (dlaunch::Eutil::byte_decode(out).size() != length) std::abort();
    } catch (const dlaunch::CodecError&) {
    }
    return 0;
}
