#include "engine/texture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/pictures.h"

namespace dlaunch::engine {
namespace {

using test::jpeg_bytes;
using test::png_bytes;

TEST(TextureTest, CreatesTransparentPixelsAndRefusesBadSizes) {
    auto t = Texture::create(3, 2);
    EXPECT_EQ(t->width(), 3);
    EXPECT_EQ(t->height(), 2);
    EXPECT_EQ(t->pixels().size(), 3u * 2u * 4u);
    EXPECT_EQ(t->pixel(2, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_THROW(t->pixel(3, 0), std::out_of_range);
    EXPECT_THROW(Texture::create(0, 2), std::invalid_argument);
    EXPECT_THROW(Texture::create(2, Texture::max_size + 1), std::invalid_argument);
}

TEST(TextureTest, DecodesPngAndJpegReplacingSizeAndPixels) {
    auto t = Texture::create(2, 2);
    ASSERT_TRUE(t->load_image(png_bytes(5, 3, {10, 20, 30, 128})));
    EXPECT_EQ(t->width(), 5);
    EXPECT_EQ(t->height(), 3);
    EXPECT_EQ(t->pixel(4, 2), (std::array<uint8_t, 4>{10, 20, 30, 128}));
    EXPECT_TRUE(t->readable());

    ASSERT_TRUE(t->load_image(jpeg_bytes(8, 4, {200, 0, 0, 255}), true));
    EXPECT_EQ(t->width(), 8);
    auto p = t->pixel(0, 0);
    EXPECT_NEAR(p[0], 200, 8);  // JPEG is lossy
    EXPECT_EQ(p[3], 255);
    EXPECT_FALSE(t->readable());
}

TEST(TextureTest, FailedDecodeLeavesTheTextureUnchanged) {
    auto t = Texture::create(2, 2);
    ASSERT_TRUE(t->load_image(png_bytes(4, 4, {1, 2, 3, 4})));
    const std::vector<uint8_t> before = t->pixels();
    auto png = png_bytes(6, 6, {9, 9, 9, 9});
    const std::vector<std::vector<uint8_t>> bad = {
        {}, {1, 2, 3, 4, 5}, std::vector<uint8_t>(png.begin(), png.begin() + 40)};
    for (const auto& bytes : bad) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(t->load_image(bytes, true));
        EXPECT_FALSE(Texture::last_error().empty());
        EXPECT_EQ(t->width(), 4);
        EXPECT_EQ(t->pixels(), before);
        EXPECT_TRUE(t->readable());
    }
}

TEST(TextureTest, DestroyFreesThePixelsForEveryHolder) {
    auto t = Texture::plain_red();
    EXPECT_EQ(t->pixel(1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    auto other = t;
    t->destroy();
    EXPECT_FALSE(other->alive());
    EXPECT_TRUE(other->pixels().empty());
    EXPECT_FALSE(other->load_image(png_bytes(2, 2, {0, 0, 0, 255})));
}

}  // namespace
}  // namespace dlaunch::engine
