#pragma once
// Small pictures for tests: encoded image files of a known size and colour.
#include <cstdint>
#include <vector>

namespace dlaunch::test {

struct Rgba {
    uint8_t r, g, b, a;
};

// A width x height PNG file of one colour.
std::vector<uint8_t> png_bytes(int width, int height, Rgba colour);
// A width x height baseline JPEG file of one colour.
std::vector<uint8_t> jpeg_bytes(int width, int height, Rgba colour);

}  // namespace dlaunch::test
