/*
 * Checks the E_api helpers that resize a UiRect: ui_size_adapter with its numbered modes, and the
 * full-screen wrappers that take their target from E_api::design_w and design_h. The fixture first
 * lays out a tall stage and publishes the adapter in E_api::uiAdapter, because mode 5 depends on
 * it; one test drops that pointer to pin the fallback. A last test covers setHitAlpha on objects
 * with and without an image.
 */
#include <gtest/gtest.h>

#include "engine/ui_image.h"
#include "runtime/e_api.h"
#include "runtime/enum_size_match_type.h"
#include "ui_fixture.h"

namespace dlaunch::test {
namespace {

using engine::Vec2;

class LayoutTest : public UiSceneTest {
  protected:
    void SetUp() override {
        UiSceneTest::SetUp();
        // A tall stage: the panel is shifted down 38 and the stage is 1600 high.
        stage_size(720, 1600);
        adapter_->update();
        // The base TearDown resets this static pointer, so the adapter does not reach the next
        // test.
        E_api::uiAdapter = adapter_;
    }
    // Each call makes a new object, so no row starts with the size or position an earlier one
    // left.
    engine::UiRect* rect(float w, float h) {
        auto* r = scene_.create("img")->add_component<engine::UiRect>();
        r->size_delta = {w, h};
        return r;
    }
};

TEST_F(LayoutTest, SizeAdapterFitsEachMode) {
    // The mode 5 rows expect the opposite offset, 38, so they depend on this one.
    ASSERT_EQ(panel_->anchored_position(), (Vec2{0, -38}));
    // Modes up to 1 return false and change nothing. Mode 2 raises each side to at least the
    // target, so a width of 500 stays. Mode 3 sets the width and scales the height: 100 * 400 /
    // 300 = 133.3, rounded to 133. Mode 4 works from the height: 200 * 300 / 100 = 600. Mode 5
    // ignores seth and takes the larger of the stage's 1600 and the rectangle's own height.
    struct Row {
        int32_t t;
        float w, h;
        int32_t setw, seth;
        bool changed;
        Vec2 want;
        Vec2 anchored;
    } rows[] = {
        {-1, 200, 100, 400, 300, false, {200, 100}, {}},
        {0, 200, 100, 400, 300, false, {200, 100}, {}},
        {1, 200, 100, 400, 300, false, {200, 100}, {}},
        {2, 200, 100, 400, 300, true, {400, 300}, {}},
        {2, 500, 100, 400, 300, true, {500, 300}, {}},
        {3, 200, 100, 400, 300, true, {400, 200}, {}},
        {3, 300, 100, 400, 300, true, {400, 133}, {}},
        {3, 200, 101, 100, 300, true, {100, 50}, {}},  // 50.5 rounds to even
        {3, 200, 103, 100, 300, true, {100, 52}, {}},  // 51.5 rounds to even
        {3, 0, 100, 400, 300, true, {0, 100}, {}},     // no width to scale: unchanged
        {4, 200, 100, 400, 300, true, {600, 300}, {}},
        {4, 200, 0, 400, 300, true, {200, 0}, {}},
        {5, 200, 100, 400, 300, true, {400, 1600}, {0, 38}},
        {5, 200, 2000, 400, 300, true, {400, 2000}, {0, 38}},
        {6, 200, 100, 400, 300, true, {400, 300}, {}},
        {7, 200, 100, 400, 300, true, {400, 300}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "t=" << row.t << " " << row.w << "x" << row.h);
        engine::UiRect* r = rect(row.w, row.h);
        EXPECT_EQ(E_api::ui_size_adapter(r, row.t, row.setw, row.seth), row.changed);
        EXPECT_EQ(r->size_delta, row.want);
        EXPECT_EQ(r->anchored_position(), row.anchored);
    }
    // The rows pass plain numbers; this ties the enum's name to the 5 they use.
    EXPECT_EQ(static_cast<int32_t>(enumSizeMatchType::full), 5);
}

TEST_F(LayoutTest, FullScreenHelpersUseTheDesignSize) {
    // These statics need no restoring: the base SetUp sets them again before each test.
    E_api::design_w = 400;
    E_api::design_h = 300;
    engine::UiRect* r = rect(200, 100);
    E_api::ui_fullScreen(r->object());
    EXPECT_EQ(r->size_delta, (Vec2{400, 300}));

    r->size_delta = {500, 100};
    EXPECT_TRUE(E_api::ui_fullScreen_match(r->object()));  // auto
    EXPECT_EQ(r->size_delta, (Vec2{500, 300}));

    r->size_delta = {200, 100};
    // Mode 3 from 200 x 100: the height becomes 100 * 400 / 200 = 200.
    EXPECT_TRUE(E_api::ui_fullScreen_match2(r->object(), 3));
    EXPECT_EQ(r->size_delta, (Vec2{400, 200}));
    EXPECT_FALSE(E_api::ui_fullScreen_match2(r->object(), 1));

    engine::SceneObject* plain = scene_.create("plain");
    EXPECT_FALSE(E_api::ui_fullScreen_match2(plain, 2));
    EXPECT_FALSE(E_api::ui_fullScreen_match(plain));
    // An object without a UiRect is left as it is; the helper must not add one.
    E_api::ui_fullScreen(plain);
    EXPECT_EQ(plain->get_component<engine::UiRect>(), nullptr);
    EXPECT_FALSE(E_api::ui_fullScreen_match2(nullptr, 2));
}

TEST_F(LayoutTest, FullModeWithoutAnAdapterKeepsPositionAndHeight) {
    // Without the adapter there is no stage height to fill, so mode 5 sets only the width.
    E_api::uiAdapter.reset();
    engine::UiRect* r = rect(200, 100);
    EXPECT_TRUE(E_api::ui_size_adapter(r, 5, 400, 300));
    EXPECT_EQ(r->size_delta, (Vec2{400, 100}));
    EXPECT_EQ(r->anchored_position(), (Vec2{0, 0}));
}

TEST_F(LayoutTest, SetHitAlphaOnlyTouchesAnExistingImage) {
    engine::SceneObject* with = scene_.create("with");
    auto* img = with->add_component<engine::UiImage>();
    E_api::setHitAlpha(with);
    EXPECT_FLOAT_EQ(img->alpha_hit_threshold, 0.01f);

    engine::SceneObject* without = scene_.create("without");
    E_api::setHitAlpha(without);
    EXPECT_EQ(without->get_component<engine::UiImage>(), nullptr);
    // Passes if the call returns: a null object is accepted.
    E_api::setHitAlpha(nullptr);
}

}  // namespace
}  // namespace dlaunch::test
