// Picture decoding into a texture: false with a reason for what does not decode.
#include "engine/texture.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    static const auto texture = dlaunch::engine::Texture::create(1, 1);
    if (!texture->load_image(dlaunch::fuzz::bytes(data, size)))
        (void)dlaunch::engine::Texture::last_error();
    return 0;
}
