/*
 * Holds pixels in memory and fills them from PNG or JPEG bytes. load_image decodes into a buffer
 * of its own and swaps in pixels and size only once the decoder has finished, so a failed load
 * changes nothing but the error text. destroy drops the pixels yet leaves width and height
 * standing, which is why later calls test alive_ first.
 */
#include "engine/texture.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/picture_decoder.h"

namespace dlaunch::engine {

namespace {
thread_local std::string g_last_error;
size_t g_max_pixels = Texture::default_max_pixels;
}  // namespace

size_t Texture::max_pixels() {
    return g_max_pixels;
}

void Texture::set_max_pixels(size_t pixels) {
    g_max_pixels = pixels ? pixels : default_max_pixels;
}

// Key is private, so outside code has to go through create and its size check, while make_shared
// can still reach this public constructor. The explicit 0 matters: sizing alone would leave the
// bytes unset.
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
    // Each step is one RGBA pixel; green and blue keep the 0 that create gave them.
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
    // In a texture 4 wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
    const uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool Texture::load_image(std::span<const uint8_t> bytes, bool mark_non_readable) {
    if (!alive_) {
        g_last_error = "the texture is destroyed";
        return false;
    }
    Pixels decoded;
    int w = 0, h = 0;
    // The size is checked before a pixel is allocated; then the decoder writes straight into
    // what becomes the texture's storage.
    const PixelStorage storage = [&](int width, int height) {
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        // Both limits apply: at the default of 16777216 pixels, 5000 x 4000 is refused although
        // each side is within max_size.
        if (width > max_size || height > max_size || pixels > g_max_pixels)
            throw PictureError("picture size " + std::to_string(width) + " x " +
                               std::to_string(height) + " passes the limit of " +
                               std::to_string(g_max_pixels) + " pixels (" +
                               std::to_string(max_size) + " a side)");
        decoded.resize(pixels * 4);
        w = width;
        h = height;
        return decoded.data();
    };
    try {
        if (is_png(bytes))
            decode_png(bytes, storage);
        else if (is_jpeg(bytes))
            decode_jpeg(bytes, storage);
        else
            throw PictureError(bytes.empty() ? "no bytes" : "not a PNG or JPEG file");
    } catch (const std::exception& e) {
        g_last_error = e.what();
        return false;
    }
    pixels_ = std::move(decoded);
    width_ = w;
    height_ = h;
    // A later load without the flag does not make the texture readable again.
    if (mark_non_readable) readable_ = false;
    return true;
}

std::string Texture::last_error() {
    return g_last_error;
}

void Texture::destroy() {
    alive_ = false;
    // Swapping with an empty temporary releases the memory at once; clear() would keep the
    // capacity.
    Pixels().swap(pixels_);
}

}  // namespace dlaunch::engine
