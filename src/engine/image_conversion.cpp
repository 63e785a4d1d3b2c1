/*
 * Encodes a live texture's pixels as PNG in memory, with stb_image_write handing its output to a
 * callback that gathers it in a vector.
 */
#include "engine/image_conversion.h"

#include <stdexcept>

#include <stb_image_write.h>

#include "engine/texture.h"

namespace dlaunch::engine {

namespace {
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    auto* bytes = static_cast<uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}
}  // namespace

std::vector<uint8_t> ImageConversion::encode_to_png(const Texture& t) {
    if (!t.alive())
        throw std::invalid_argument("cannot encode the destroyed texture '" + t.name + "'");
    std::vector<uint8_t> out;
    // Rows are packed with four bytes a pixel, so a width of 100 gives a stride of 400. A zero
    // return means failure.
    if (!stbi_write_png_to_func(append, &out, t.width(), t.height(), 4, t.pixels().data(),
                                t.width() * 4))
        throw std::runtime_error("cannot encode the texture '" + t.name + "' as PNG");
    return out;
}

}  // namespace dlaunch::engine
