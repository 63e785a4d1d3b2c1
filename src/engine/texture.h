#pragma once
// A picture in memory: 8-bit RGBA pixels plus the sampling settings a renderer reads. Made by
// Texture::create and shared by the images, sprites and caches that show it; destroy() frees the
// pixels at once for every holder (a destroyed texture draws nothing). Main thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/default_init_allocator.h"
#include "engine/export.h"

namespace dlaunch::engine {

enum class FilterMode { point, bilinear, trilinear };
enum class WrapMode { repeat, clamp };

// RGBA bytes, rows from the top. Sizing leaves new bytes unset, so a decoder writes its pixels
// once and the rows of a picture it refuses half-way are never touched.
using Pixels = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

class DLAUNCH_EXPORT Texture {
    struct Key {
        explicit Key() = default;
    };

  public:
    Texture(Key, int width, int height, bool mipmaps);

    // A width x height texture of transparent black pixels; throws std::invalid_argument for a
    // size below 1 or above max_size.
    static std::shared_ptr<Texture> create(int width, int height, bool mipmaps = false);
    // A new 4 x 4 texture of plain opaque red, the picture shown where one is missing.
    static std::shared_ptr<Texture> plain_red();
    static constexpr int max_size = 16384;

    // The most pixels (width x height) load_image decodes a file to; a larger picture is refused
    // before any pixel is allocated. 4096 x 4096 unless set; set_max_pixels(0) restores that.
    static constexpr size_t default_max_pixels = size_t{4096} * 4096;
    static size_t max_pixels();
    static void set_max_pixels(size_t pixels);

    std::string name;
    FilterMode filter = FilterMode::bilinear;
    WrapMode wrap = WrapMode::repeat;
    int aniso_level = 1;

    int width() const { return width_; }
    int height() const { return height_; }
    bool mipmaps() const { return mipmaps_; }
    // False after load_image(..., mark_non_readable = true): the program may no longer read the
    // pixels (a renderer still may).
    bool readable() const { return readable_; }
    bool alive() const { return alive_; }
    // Rows from the top, 4 bytes per pixel; empty once destroyed.
    const Pixels& pixels() const { return pixels_; }
    Pixels& pixels() { return pixels_; }
    // The RGBA bytes of pixel (x, y), x from the left, y from the top; throws std::out_of_range
    // outside the texture or once destroyed.
    std::array<uint8_t, 4> pixel(int x, int y) const;

    // Decodes a PNG or JPEG file into this texture, replacing its size and pixels. False, with
    // the texture unchanged, when the bytes are not a whole picture of those formats, the
    // picture is larger than max_pixels() or max_size a side, or the texture is destroyed.
    // Other formats are refused, whatever their content.
    bool load_image(std::span<const uint8_t> bytes, bool mark_non_readable = false);
    // The decoder's reason for the last false of load_image on this thread.
    static std::string last_error();

    void destroy();

  private:
    int width_, height_;
    bool mipmaps_;
    bool readable_ = true;
    bool alive_ = true;
    Pixels pixels_;
};

}  // namespace dlaunch::engine
