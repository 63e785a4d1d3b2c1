// Draws the sample game's picture and writes it as a PNG file: a 96 x 48 gradient inside a
// one-pixel frame, made here so that the sample carries no image from elsewhere.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <stb_image_write.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sample_picture OUT.png\n");
        return 2;
    }
    constexpr int w = 96, h = 48;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            const bool frame = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            p[0] = frame ? 255 : static_cast<uint8_t>(x * 255 / (w - 1));
            p[1] = frame ? 255 : static_cast<uint8_t>(y * 255 / (h - 1));
            p[2] = frame ? 255 : 160;
            p[3] = 255;
        }
    }
    if (!stbi_write_png(argv[1], w, h, 4, px.data(), w * 4)) {
        std::fprintf(stderr, "sample_picture: failed to write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
