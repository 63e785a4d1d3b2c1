/*
 * Tests Texture from creation to destruction, with most of the weight on decoding PNG and JPEG
 * bytes. load_image either replaces size and pixels together or returns false, leaves the texture
 * as it was and puts the reason in last_error(). That text and the pixel budget are static, shared
 * by all textures, so a test that changes the budget has to set it back. Pictures are made in
 * memory by helpers, among them files that are cut short or claim huge sizes.
 */
#include "engine/texture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/hostile_inputs.h"
#include "support/peak_rss.h"
#include "support/pictures.h"

namespace dlaunch::engine {
namespace {

using test::jpeg_bytes;
using test::png_bytes;

TEST(TextureTest, CreatesTransparentPixelsAndRefusesBadSizes) {
    auto t = Texture::create(3, 2);
    EXPECT_EQ(t->width(), 3);
    EXPECT_EQ(t->height(), 2);
    // Four bytes per pixel, so 3 x 2 gives 24.
    EXPECT_EQ(t->pixels().size(), 3u * 2u * 4u);
    EXPECT_EQ(t->pixel(2, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    // Columns run from 0 to 2, so 3 is the first one outside.
    EXPECT_THROW(t->pixel(3, 0), std::out_of_range);
    EXPECT_THROW(Texture::create(0, 2), std::invalid_argument);
    // Each side has its own bound, which applies even when the pixel count is small.
    EXPECT_THROW(Texture::create(2, Texture::max_size + 1), std::invalid_argument);
}

TEST(TextureTest, DecodesPngAndJpegReplacingSizeAndPixels) {
    auto t = Texture::create(2, 2);
    ASSERT_TRUE(t->load_image(png_bytes(5, 3, {10, 20, 30, 128})));
    EXPECT_EQ(t->width(), 5);
    EXPECT_EQ(t->height(), 3);
    // The last pixel of the new 5 x 3 picture lies outside the old 2 x 2 size, so it shows that
    // both size and storage were replaced.
    EXPECT_EQ(t->pixel(4, 2), (std::array<uint8_t, 4>{10, 20, 30, 128}));
    EXPECT_TRUE(t->readable());

    // The second argument gives up readability once the picture has loaded, as the check of
    // readable() below shows.
    ASSERT_TRUE(t->load_image(jpeg_bytes(8, 4, {200, 0, 0, 255}), true));
    EXPECT_EQ(t->width(), 8);
    auto p = t->pixel(0, 0);
    EXPECT_NEAR(p[0], 200, 8);  // JPEG is lossy
    // JPEG stores no alpha, so the pixels come out opaque.
    EXPECT_EQ(p[3], 255);
    EXPECT_FALSE(t->readable());
}

TEST(TextureTest, FailedDecodeLeavesTheTextureUnchanged) {
    auto t = Texture::create(2, 2);
    ASSERT_TRUE(t->load_image(png_bytes(4, 4, {1, 2, 3, 4})));
    const Pixels before = t->pixels();
    auto png = png_bytes(6, 6, {9, 9, 9, 9});
    // No bytes, bytes of no format, and a PNG cut after 40: its signature and header chunk take
    // 33, so the size is already known when the data runs out.
    const std::vector<std::vector<uint8_t>> bad = {
        {}, {1, 2, 3, 4, 5}, std::vector<uint8_t>(png.begin(), png.begin() + 40)};
    for (const auto& bytes : bad) {
        SCOPED_TRACE(bytes.size());
        // Passes true on purpose: a failed load must not take away readability either.
        EXPECT_FALSE(t->load_image(bytes, true));
        EXPECT_FALSE(Texture::last_error().empty());
        EXPECT_EQ(t->width(), 4);
        EXPECT_EQ(t->pixels(), before);
        EXPECT_TRUE(t->readable());
    }
}

// Every PNG layout comes out as the RGBA it stores; both JPEG colour models too.
TEST(TextureTest, DecodesEveryPngLayoutAndBothJpegColourModels) {
    // Odd sizes, so every Adam7 pass has a ragged edge; one value per pixel and channel.
    test::Image image{9, 7, {}};
    // Values stay within a byte: at x = 8, y = 6 they are 200, 216, 152 and 225. The 63 pixels
    // also fit a palette, which holds at most 256 entries.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.pixels.push_back({static_cast<uint8_t>(x * 25), static_cast<uint8_t>(y * 36),
                                    static_cast<uint8_t>(200 - x * y),
                                    static_cast<uint8_t>(255 - x * 3 - y)});
    // A layout gives the PNG colour type, the bits per channel and whether Adam7 is used. The two
    // flags say what the layout can keep: grey ones bring red back in all three colours, and ones
    // without alpha come back as 255.
    const struct {
        const char* what;
        test::PngLayout layout;
        bool grey, alpha;
    } layouts[] = {
        {"grey", {0, 8, false}, true, false},         {"grey 16-bit", {0, 16, false}, true, false},
        {"RGB", {2, 8, false}, false, false},         {"RGB 16-bit", {2, 16, true}, false, false},
        {"palette", {3, 8, false}, false, true},      {"palette, Adam7", {3, 8, true}, false, true},
        {"grey and alpha", {4, 8, true}, true, true}, {"RGBA", {6, 8, false}, false, true},
        {"RGBA, Adam7", {6, 8, true}, false, true},   {"RGBA 16-bit", {6, 16, false}, false, true},
    };
    for (const auto& row : layouts) {
        SCOPED_TRACE(row.what);
        auto t = Texture::create(2, 2);
        ASSERT_TRUE(t->load_image(test::png_file(image, row.layout))) << Texture::last_error();
        ASSERT_EQ(t->width(), 9);
        ASSERT_EQ(t->height(), 7);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) {
                const test::Rgba c = image.at(x, y);
                const std::array<uint8_t, 4> want = {c.r, row.grey ? c.r : c.g,
                                                     row.grey ? c.r : c.b,
                                                     row.alpha ? c.a : uint8_t{255}};
                // Fatal, so a broken layout reports its first wrong pixel instead of up to 63.
                ASSERT_EQ(t->pixel(x, y), want) << x << ", " << y;
            }
    }
    const struct {
        const char* what;
        int components;
        std::array<uint8_t, 4> want;
    } jpegs[] = {{"grey", 1, {128, 128, 128, 255}}, {"Adobe CMYK", 4, {64, 64, 64, 255}}};
    // Compared exactly, without the tolerance of the earlier JPEG test.
    for (const auto& row : jpegs) {
        SCOPED_TRACE(row.what);
        auto t = Texture::create(2, 2);
        ASSERT_TRUE(t->load_image(test::flat_jpeg(20, 12, row.components)))
            << Texture::last_error();
        EXPECT_EQ(t->width(), 20);
        EXPECT_EQ(t->pixel(19, 11), row.want);
    }
}

// Files from outside are read by decoders made for hostile input: a file that claims more
// pixels than the budget is refused before any is allocated, one that ends early is refused
// instead of padded, other formats are refused whatever they hold.
TEST(TextureTest, RefusesHostileFilesWithoutPayingForWhatTheyClaim) {
    // The default budget of 16777216 is 4096 x 4096, so a file claiming that size just passes it
    // and has to be refused by the decoder for its missing data, while 16384 x 16384 is sixteen
    // times too large and stops at the budget. The errors are fragments, long where the exact
    // cause matters.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } rows[] = {
        {"141-byte JPEG claiming 16384 x 16384", test::truncated_jpeg(16384, 16384),
         "picture size 16384 x 16384 passes the limit of 16777216 pixels"},
        {"141-byte JPEG claiming 4096 x 4096", test::truncated_jpeg(4096, 4096),
         "JPEG: Corrupt JPEG data: premature end of data segment"},
        {"JPEG whose file ends in its scan",
         [] {
             auto j = test::flat_jpeg(64, 64, 1);
             // The last two bytes of a JPEG are its end marker, so removing six also cuts into the
             // data before it.
             j.resize(j.size() - 6);
             return j;
         }(),
         "JPEG: Premature end of JPEG file"},
        {"JPEG wider than a texture", test::truncated_jpeg(16385, 8), "16385 x 8 passes the limit"},
        {"9-byte JPEG with a short Huffman table", test::short_huffman_jpeg(), "JPEG: "},
        {"PNG claiming 16384 x 16384", test::png_with_data(16384, 16384, {0x78, 0x9c, 0x63, 0x00}),
         "passes the limit"},
        {"PNG claiming 4096 x 4096 without pixels", test::truncated_png(4096, 4096),
         "PNG: the file ends early"},
        {"PNG whose pixel data stops", test::png_with_data(4096, 4096, {0x78, 0x9c, 0x63, 0x00}),
         "PNG: "},
        {"16-bit PGM", test::short_pgm16(), "not a PNG or JPEG file"},
        {"BMP", test::bmp_bytes(4, 4, {1, 2, 3, 255}), "not a PNG or JPEG file"},
        {"TGA", test::tga_bytes(4, 4, {1, 2, 3, 255}), "not a PNG or JPEG file"},
        {"nothing", {}, "no bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto t = Texture::create(2, 2);
        // Has to exist before the load, so that the rise covers what decoding touches.
        const test::PeakRss peak;
        EXPECT_FALSE(t->load_image(row.bytes, true));
        // A refused 4096 x 4096 picture may have its 64 MiB reserved, but touches few of them.
        EXPECT_LT(peak.rise(), size_t{16} << 20);
        EXPECT_THAT(Texture::last_error(), ::testing::HasSubstr(row.error));
        // The size from before the load shows that the refused file changed nothing.
        EXPECT_EQ(t->width(), 2);
        EXPECT_TRUE(t->readable());
    }
}

TEST(TextureTest, ThePixelBudgetIsSettable) {
    auto t = Texture::create(2, 2);
    Texture::set_max_pixels(100);
    // 10 x 10 is exactly 100 and allowed; 11 x 10 is 110 and refused.
    EXPECT_TRUE(t->load_image(png_bytes(10, 10, {1, 2, 3, 4})));
    EXPECT_FALSE(t->load_image(png_bytes(11, 10, {1, 2, 3, 4})));
    EXPECT_THAT(Texture::last_error(), ::testing::HasSubstr("11 x 10 passes the limit of 100"));
    // Zero brings the default back, which later tests in this process depend on.
    Texture::set_max_pixels(0);
    EXPECT_EQ(Texture::max_pixels(), Texture::default_max_pixels);
}

TEST(TextureTest, DestroyFreesThePixelsForEveryHolder) {
    auto t = Texture::plain_red();
    EXPECT_EQ(t->pixel(1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    auto other = t;
    // Acts on the texture and not on this pointer, so the second holder sees it dead, without
    // pixels and refusing to load again.
    t->destroy();
    EXPECT_FALSE(other->alive());
    EXPECT_TRUE(other->pixels().empty());
    EXPECT_FALSE(other->load_image(png_bytes(2, 2, {0, 0, 0, 255})));
}

}  // namespace
}  // namespace dlaunch::engine
