#include "engine/texture.h"

#include <cstring>
#include <stdexcept>

#include <stb_image.h>

namespace dlaunch::engine {

namespace {
thread_local std::string g_last_error;
}

Texture::Texture(Key, int width, int height, bool mipmaps)
    : width_(width),
      height_(height),
      mipmaps_(mipmaps),
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0) {}

std::shared_ptr<Texture> Texture::create(int width, int height, bool mipmaps) {
    if (width < 1 || height < 1 || width > max_size || height > max_size)
        throw std::invalid_argument("Texture size " + std::to_string(width) + " x " +
                                    std::to_string(height) + " is out of range");
    return std::make_shared<Texture>(Key{}, width, height, mipmaps);
}

std::shared_ptr<Texture> Texture::plain_red() {
    auto t = create(4, 4);
    for (size_t i = 0; i < t->pixels_.size(); i += 4) {
        t->pixels_[i] = 255;
        t->pixels_[i + 3] = 255;
    }
    return t;
}

std::array<uint8_t, 4> Texture::pixel(int x, int y) const {
    if (!alive_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") is outside the texture '" + name + "'");
    const uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool Texture::load_image(std::span<const uint8_t> bytes, bool mark_non_readable) {
    if (!alive_) {
        g_last_error = "the texture is destroyed";
        return false;
    }
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) {
        g_last_error = bytes.empty() ? "no bytes" : "too many bytes";
        return false;
    }
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, channels = 0;
    // Refuse huge pictures before stb allocates for them.
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels)) {
        g_last_error = stbi_failure_reason();
        return false;
    }
    if (w < 1 || h < 1 || w > max_size || h > max_size) {
        g_last_error =
            "picture size " + std::to_string(w) + " x " + std::to_string(h) + " is out of range";
        return false;
    }
    stbi_uc* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 4);
    if (!data) {
        g_last_error = stbi_failure_reason();
        return false;
    }
    pixels_.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(data);
    width_ = w;
    height_ = h;
    if (mark_non_readable) readable_ = false;
    return true;
}

std::string Texture::last_error() {
    return g_last_error;
}

void Texture::destroy() {
    alive_ = false;
    std::vector<uint8_t>().swap(pixels_);
}

}  // namespace dlaunch::engine
