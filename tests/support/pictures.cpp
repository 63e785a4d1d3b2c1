#include "support/pictures.h"

#include <stdexcept>

#include <stb_image_write.h>

namespace dlaunch::test {

namespace {

std::vector<uint8_t> filled(int width, int height, Rgba c) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = c.r;
        px[i + 1] = c.g;
        px[i + 2] = c.b;
        px[i + 3] = c.a;
    }
    return px;
}

void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    auto* bytes = static_cast<uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> png_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    if (!stbi_write_png_to_func(append, &out, width, height, 4, px.data(), width * 4))
        throw std::runtime_error("could not encode a test PNG");
    return out;
}

std::vector<uint8_t> jpeg_bytes(int width, int height, Rgba colour) {
    std::vector<uint8_t> out;
    auto px = filled(width, height, colour);
    if (!stbi_write_jpg_to_func(append, &out, width, height, 4, px.data(), 95))
        throw std::runtime_error("could not encode a test JPEG");
    return out;
}

}  // namespace dlaunch::test
