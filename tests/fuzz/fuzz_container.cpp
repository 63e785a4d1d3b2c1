// The encoded container (scramble, gzip) under the decode limit: a refusal is a CodecError.
#include "fuzz_env.h"
#include "util/codec_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    try {
        const dlaunch::Bytes out = dlaunch::Eutil::byte_decode(dlaunch::fuzz::bytes(data, size));
        if (out.size() > dlaunch::Eutil::decode_limit) __builtin_trap();
    } catch (const dlaunch::CodecError&) {
    }
    return 0;
}
