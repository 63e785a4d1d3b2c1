#pragma once
// Small pictures for tests: encoded image files of a known size and content.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dlaunch::test {

struct Rgba {
    uint8_t r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// A width x height PNG file of one colour.
std::vector<uint8_t> png_bytes(int width, int height, Rgba colour);
// A width x height baseline JPEG file of one colour.
std::vector<uint8_t> jpeg_bytes(int width, int height, Rgba colour);
// Files of formats the engine does not read.
std::vector<uint8_t> bmp_bytes(int width, int height, Rgba colour);
std::vector<uint8_t> tga_bytes(int width, int height, Rgba colour);

// A picture in memory, rows from the top.
struct Image {
    int width, height;
    std::vector<Rgba> pixels;
    Rgba at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// How a PNG file stores its pixels: colour type 0 (grey, from the red), 2 (RGB), 3 (palette,
// with transparency), 4 (grey and alpha) or 6 (RGBA); 8 or 16 bits a sample; Adam7 or not.
struct PngLayout {
    int colour_type;
    int bit_depth;
    bool interlaced;
};
// `image` as a PNG file of that layout; a palette holds at most 256 colours.
std::vector<uint8_t> png_file(const Image& image, PngLayout layout);
// The header of a PNG file of width x height (8-bit RGBA) whose pixel data is `data`, the
// compressed rows; `data` empty: the file ends after its header.
std::vector<uint8_t> png_with_data(int width, int height, const std::vector<uint8_t>& data);

// A baseline JPEG of one mid-grey (1 component) or Adobe CMYK (4 components, each at the middle
// of its range) with only the first `blocks` blocks of its scan (all by default), then the end
// marker.
std::vector<uint8_t> flat_jpeg(int width, int height, int components, size_t blocks = SIZE_MAX);

}  // namespace dlaunch::test
