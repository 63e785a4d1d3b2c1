/*
 * Checks the layout arithmetic on plain numbers, without a scene. safe_area::layout sorts a stage
 * by its height-to-width ratio and gives the design size, the scaler match and the panel's offset;
 * safe_area::margins then turns that result and the exact stage size into the space left over.
 * Each row runs both in that order, since the second needs the first one's layout and design
 * height.
 */
#include "ui/safe_area.h"

#include <gtest/gtest.h>

namespace dlaunch::test {
namespace {

using engine::Vec2;

TEST(SafeArea, SortsTheStageAndLaysOutThePanel) {
    const Vec2 ref{720, 1280};
    // w and h are whole numbers that decide the ratio, while stage holds the exact size for the
    // margins. For a tall stage, xs is half the spare height, less and plus the panel's shift:
    // (1600 - 1512) / 2 = 44, so 44 - 38 = 6 and 44 + 38 = 82. For a wide one, xs.x is the whole
    // spare width, 900 - 720 = 180. v is xs divided by the stage's size on that axis.
    struct Row {
        const char* name;
        int32_t w, h;  // the rounded stage size
        Vec2 stage;
        bool ios;
        int32_t shape;
        float match;
        int32_t design_w, design_h;
        float panel_y;
        Vec2 xs, v;
    } rows[] = {
        // 1600 / 900 = 1.7777778f < 1.778f: wide, although it is the regular ratio rounded.
        {"exactly 9:16", 900, 1600, {900, 1600}, false, 2, 1, 720, 1280, 0, {180, 0}, {0.2f, 0}},
        {"tablet", 960, 1280, {960, 1280}, false, 2, 1, 720, 1280, 0, {240, 0}, {0.25f, 0}},
        {"ratio 1.88 exactly", 750, 1410, {750, 1410}, false, 0, 0, 750, 1410, 0, {}, {}},
        {"regular, from the exact size",
         722,
         1300,
         {721.5f, 1300},
         false,
         0,
         0,
         722,
         1300,
         0,
         {},
         {}},
        {"just above 1.88",
         750,
         1411,
         {750, 1411},
         false,
         1,
         0,
         720,
         1331,
         -38,
         {2, 78},
         {2 / 1411.0f, 78 / 1411.0f}},
        {"tall",
         720,
         1600,
         {720, 1600},
         false,
         1,
         0,
         720,
         1512,
         -38,
         {6, 82},
         {6 / 1600.0f, 82 / 1600.0f}},
        {"tall, iOS",
         720,
         1600,
         {720, 1600},
         true,
         1,
         0,
         720,
         1512,
         -26,
         {18, 70},
         {18 / 1600.0f, 70 / 1600.0f}},
        // 720 x 2.1f is 1511.9999f as a float: rounded up to 1512, not 1513.
        {"tall, capped",
         720,
         1700,
         {720, 1700},
         false,
         1,
         0,
         720,
         1512,
         -38,
         {56, 132},
         {56 / 1700.0f, 132 / 1700.0f}},
        {"tall, short of the reserve",
         600,
         1200,
         {600, 1200},
         false,
         1,
         0,
         720,
         1120,
         -38,
         {2, 78},
         {2 / 1200.0f, 78 / 1200.0f}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 2.1f caps a tall design height at 2.1 times the reference width. The 600 x 1200 row
        // stays below it with 1200 - 80 = 1120.
        const safe_area::Layout l = safe_area::layout(row.w, row.h, row.stage, ref, 2.1f, row.ios);
        EXPECT_FLOAT_EQ(l.ratio, static_cast<float>(row.h) / static_cast<float>(row.w));
        EXPECT_EQ(l.shape, row.shape);
        EXPECT_EQ(l.match, row.match);
        EXPECT_EQ(l.design_w, row.design_w);
        EXPECT_EQ(l.design_h, row.design_h);
        // Compared exactly, since the shift is a whole number: 0, -38, or -26 on iOS.
        EXPECT_EQ(l.panel_y, row.panel_y);

        const safe_area::Margins m =
            safe_area::margins(l, row.stage, static_cast<float>(l.design_h));
        EXPECT_FLOAT_EQ(m.xs.x, row.xs.x);
        EXPECT_FLOAT_EQ(m.xs.y, row.xs.y);
        EXPECT_FLOAT_EQ(m.v.x, row.v.x);
        EXPECT_FLOAT_EQ(m.v.y, row.v.y);
    }
}

}  // namespace
}  // namespace dlaunch::test
