/*
 * Draws small scenes into a 100 x 100 frame and reads pixels back to check what the renderer
 * paints. The tests cover tinting and blending, partial fills, pictures, hidden objects and text.
 * Images are probed at chosen pixels, while text is judged by the bounding box of its ink, so no
 * test depends on exact glyph shapes. Several tests change the scene and draw again into the same
 * frame, relying on each draw to start from black.
 */
#include "engine/render/ui_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sprite.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_image.h"
#include "engine/ui_raw_image.h"
#include "engine/ui_text.h"
#include "render_fixture.h"

namespace dlaunch::engine {
namespace {

using Px = std::array<uint8_t, 4>;

class UiRendererTest : public RenderTest {
  protected:
    // The position is in frame pixels even when a parent is given, because `box` converts it to an
    // offset from that parent.
    UiImage* image(const std::string& name, float x, float y, float w, float h, Color c,
                   SceneObject* parent = nullptr) {
        auto* img = box(name, x, y, w, h, parent)->add_component<UiImage>();
        img->color = c;
        return img;
    }
    // A 2 x 1 picture, red on the left and blue on the right, sampled without smoothing.
    static std::shared_ptr<Texture> red_blue() {
        auto t = Texture::create(2, 1);
        t->pixels() = {255, 0, 0, 255, 0, 0, 255, 255};
        // Point sampling keeps a hard edge between the two colours, and clamping keeps one from
        // wrapping round to the far side, so probes can expect exact values.
        t->filter = FilterMode::point;
        t->wrap = WrapMode::clamp;
        return t;
    }
    // The bounding box of the pixels that are not black: x0, y0, x1, y1 (exclusive).
    std::array<int, 4> ink() const {
        // Starts inside out, so a black frame leaves x0 = 100 above x1 = 0. Callers can detect
        // missing ink by comparing the two.
        std::array<int, 4> b{kSize, kSize, 0, 0};
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                const Px p = px(x, y);
                if (p[0] + p[1] + p[2] == 0) continue;
                b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x + 1),
                     std::max(b[3], y + 1)};
            }
        return b;
    }
};

TEST_F(UiRendererTest, AnImageFillsItsRectangleTintedAndFadedByItsGroups) {
    image("red", 10, 20, 20, 10, {1, 0, 0, 1});
    draw();
    // A rectangle of 20 x 10 at (10, 20) covers columns 10 to 29 and rows 20 to 29. The probes
    // take its first and last pixels and the neighbours just outside.
    EXPECT_EQ(px(10, 20), rgba(255, 0, 0));
    EXPECT_EQ(px(29, 29), rgba(255, 0, 0));
    EXPECT_EQ(px(30, 20), rgba(0, 0, 0));
    EXPECT_EQ(px(9, 20), rgba(0, 0, 0));
    EXPECT_EQ(px(10, 30), rgba(0, 0, 0));

    // Half-transparent white over the red; then two groups of one half above a green image.
    image("veil", 10, 20, 10, 10, {1, 1, 1, 0.5f});
    SceneObject* outer = box("outer", 0, 0, kSize, kSize);
    outer->add_component<UiAlphaGroup>()->alpha = 0.5f;
    SceneObject* inner = box("inner", 0, 0, kSize, kSize, outer);
    inner->add_component<UiAlphaGroup>()->alpha = 0.5f;
    image("green", 50, 50, 10, 10, {0, 1, 0, 1}, inner);
    draw();
    // Red stays 255 under the veil, while green and blue rise from 0 to 255 x 0.5 = 127.5, rounded
    // to 128.
    EXPECT_EQ(px(10, 20), rgba(255, 128, 128));
    // The two groups leave 0.5 x 0.5 = 0.25 of the green: 255 x 0.25 = 63.75, rounded to 64.
    EXPECT_EQ(px(55, 55), rgba(0, 64, 0));
}

TEST_F(UiRendererTest, AFilledImageDrawsItsShare) {
    struct Probe {
        int x, y;
        bool drawn;
    };
    // Each probe sits well away from the edge of the fill, so the rows test which part is drawn
    // and not how its border is smoothed. A horizontal quarter of 40 pixels ends at column 10,
    // between the probes at 5 and 15; a vertical quarter begins at row 30, between 25 and 35.
    struct Row {
        const char* name;
        FillMethod method;
        float amount;
        std::vector<Probe> probes;
    };
    // A 40 x 40 image at the frame's corner; probes near its left (5), right (35), top (5)
    // and bottom (35).
    const Row rows[] = {
        {"horizontal, a quarter from the left",
         FillMethod::horizontal,
         .25f,
         {{5, 20, true}, {15, 20, false}}},
        {"vertical, a quarter from the bottom",
         FillMethod::vertical,
         .25f,
         {{20, 35, true}, {20, 25, false}}},
        {"radial 360, half: clockwise from the bottom to the top",
         FillMethod::radial360,
         .5f,
         {{5, 20, true}, {35, 20, false}}},
        {"radial 360, a quarter: the lower left",
         FillMethod::radial360,
         .25f,
         {{5, 35, true}, {5, 5, false}, {35, 35, false}}},
        {"radial 180, half: the left from the bottom centre",
         FillMethod::radial180,
         .5f,
         {{5, 35, true}, {35, 35, false}}},
        {"radial 90, half: above the diagonal from the lower left",
         FillMethod::radial90,
         .5f,
         {{5, 5, true}, {35, 35, false}}},
        {"nothing", FillMethod::horizontal, 0, {{1, 20, false}}},
        {"above one counts as one", FillMethod::radial360, 1.5f, {{5, 5, true}, {35, 35, true}}},
    };
    // One image serves all rows, changing only its method and amount.
    UiImage* img = image("filled", 0, 0, 40, 40, {1, 1, 1, 1});
    img->type = ImageType::filled;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        img->fill_method = row.method;
        img->fill_amount = row.amount;
        // The frame must be cleared here: the zero-amount row expects black at (1, 20), which the
        // radial 90 row before it has painted.
        draw();
        for (const Probe& p : row.probes)
            EXPECT_EQ(px(p.x, p.y)[0], p.drawn ? 255 : 0) << p.x << ", " << p.y;
    }
}

TEST_F(UiRendererTest, ImagesAndRawImagesDrawTheirPictures) {
    auto picture = red_blue();
    UiImage* img = image("sprite", 0, 0, 40, 20, {1, 1, 1, 1});
    // The two picture pixels stretch over 40 frame pixels, so red fills columns 0 to 19 and blue
    // 20 to 39.
    img->sprite = std::make_shared<Sprite>(Sprite{"red_blue", picture});
    auto* raw = box("raw", 50, 0, 40, 20)->add_component<UiRawImage>();
    raw->texture = picture;
    raw->uv_rect = {0.5f, 0, 0.5f, 1};  // the right half only
    // Has no texture, so its colour alone shows.
    auto* plain = box("plain", 0, 50, 10, 10)->add_component<UiRawImage>();
    plain->color = {0, 1, 0, 1};
    draw();
    EXPECT_EQ(px(5, 10), rgba(255, 0, 0));
    EXPECT_EQ(px(35, 10), rgba(0, 0, 255));
    EXPECT_EQ(px(52, 10), rgba(0, 0, 255));
    EXPECT_EQ(px(88, 10), rgba(0, 0, 255));
    // Without a texture a raw image is its colour; a destroyed texture draws nothing.
    EXPECT_EQ(px(5, 55), rgba(0, 255, 0));
    // The sprite and the raw image share this texture, so destroying it once blanks both, though
    // they still hold pointers to it.
    picture->destroy();
    draw();
    EXPECT_EQ(px(5, 10), rgba(0, 0, 0));
    EXPECT_EQ(px(52, 10), rgba(0, 0, 0));
}

TEST_F(UiRendererTest, InactiveObjectsAndDisabledGraphicsAreNotDrawn) {
    UiImage* off_parent = image("off", 0, 0, 20, 20, {1, 0, 0, 1});
    // Covers the same pixels as its parent, so black there shows that neither was drawn.
    image("under off", 0, 0, 20, 20, {0, 1, 0, 1}, off_parent->object());
    off_parent->object()->set_active(false);
    UiImage* disabled = image("disabled", 50, 0, 20, 20, {1, 0, 0, 1});
    disabled->enabled = false;
    // Disabling an image hides that graphic only. Its object stays active, so this child is still
    // drawn, and (51, 1) is a pixel where the disabled image lies alone.
    image("under disabled", 55, 5, 10, 10, {0, 0, 1, 1}, disabled->object());
    SceneObject* gone = box("transparent group", 0, 50, 20, 20);
    gone->add_component<UiAlphaGroup>()->alpha = 0;
    image("under the group", 0, 50, 20, 20, {1, 1, 1, 1}, gone);
    draw();
    EXPECT_EQ(px(10, 10), rgba(0, 0, 0));
    EXPECT_EQ(px(51, 1), rgba(0, 0, 0));
    EXPECT_EQ(px(60, 10), rgba(0, 0, 255));
    EXPECT_EQ(px(10, 60), rgba(0, 0, 0));
}

TEST_F(UiRendererTest, TextIsDrawnInItsColourAlignedAndWrappedInItsRectangle) {
    // The rectangle spans pixels 10 to 90 both ways. Ink counts as near a side when it comes
    // within 6 pixels of it, hence the limits 16 and 84, which leave room for the blank margin
    // around glyphs.
    auto* t = box("label", 10, 10, 80, 80)->add_component<UiText>();
    t->color = {0, 1, 0, 1};
    t->font_size = 14;
    t->text = "提 示";
    struct Row {
        TextAlign align;
        bool left, top, right, bottom;  // ink near that side of the rectangle
    };
    const Row rows[] = {
        {TextAlign::upper_left, true, true, false, false},
        {TextAlign::middle_center, false, false, false, false},
        {TextAlign::lower_right, false, false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.align));
        t->alignment = row.align;
        draw();
        const auto b = ink();
        ASSERT_LT(b[0], b[2]) << "no ink";
        EXPECT_EQ(b[0] < 16, row.left);
        EXPECT_EQ(b[1] < 16, row.top);
        EXPECT_EQ(b[2] > 84, row.right);
        EXPECT_EQ(b[3] > 84, row.bottom);
        // Applies to the centred row alone; 50 is the middle of the rectangle, 10 + 80 / 2.
        if (!row.left && !row.right) {
            EXPECT_NEAR((b[0] + b[2]) / 2.0, 50, 2);
        }
    }
    // Ink is the label's colour.
    Px brightest{};
    // Glyph edges may be only partly covered, so the strongest green pixel is taken as the one
    // that shows the full text colour.
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            if (px(x, y)[1] > brightest[1]) brightest = px(x, y);
    EXPECT_EQ(brightest, rgba(0, 255, 0));

    // A sentence wider than the rectangle takes several lines, all inside its width.
    t->alignment = TextAlign::upper_left;
    // At about 14 pixels a character, the 26 characters need some 364 pixels, far more than the 80
    // available.
    t->text = "江湖路远，连接受阻。请少侠稍作休息，等待片刻后再试。";
    draw();
    const auto b = ink();
    EXPECT_GE(b[0], 10);
    EXPECT_LE(b[2], 90);
    // Ink taller than three font sizes, 42 pixels, cannot come from a single line.
    EXPECT_GT(b[3] - b[1], 3 * 14);
}

}  // namespace
}  // namespace dlaunch::engine
