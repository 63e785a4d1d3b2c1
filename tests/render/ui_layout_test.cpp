/*
 * Checks where the layout puts UI objects on a frame, and which it leaves out. Each test builds a
 * small tree under a scaled canvas, asks for the placed list and looks its objects up there. The
 * first test compares rectangles and scales in frame pixels; the second covers skipped subtrees,
 * combined group settings and drawing order.
 */
#include "engine/render/ui_layout.h"

#include <gtest/gtest.h>

#include "engine/ui_alpha_group.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_rect.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

// Returns a pointer into `placed`, so the list must outlive the result. Null means the layout left
// the object out, which some tests expect.
const UiLayout::Placed* find(const std::vector<UiLayout::Placed>& placed, const SceneObject* o) {
    for (const auto& p : placed)
        if (p.object == o) return &p;
    return nullptr;
}

class UiLayoutTest : public test::TestEnv {
  protected:
    // A 720 x 1280 canvas that its scaler draws at half size on a 360 x 640 frame.
    void SetUp() override {
        TestEnv::SetUp();
        canvas_ = scene_.create("canvas");
        canvas_->add_component<UiRect>()->size_delta = {720, 1280};
        auto* scaler = canvas_->add_component<UiCanvasScaler>();
        // The canvas keeps the size set above, so one UI unit is half a frame pixel: 360 / 720 =
        // 640 / 1280 = 0.5.
        scaler->fit_root_to_screen = false;
    }
    std::vector<UiLayout::Placed> place() { return UiLayout::place(scene_, 360, 640); }

    Scene scene_;
    SceneObject* canvas_ = nullptr;
};

TEST_F(UiLayoutTest, RectanglesLandOnFramePixelsByAnchorsPivotPositionAndScale) {
    struct Row {
        const char* name;
        Vec2 anchor_min{0.5f, 0.5f}, anchor_max{0.5f, 0.5f}, pivot{0.5f, 0.5f}, size, at;
        Vec3 scale{1, 1, 1};
        Vec3 parent_scale{1, 1, 1};
        Rect want;
    };
    // The canvas centre falls on frame pixel (180, 320). A position of (100, 200) moves the centre
    // to (180 + 50, 320 - 100) = (230, 220), and a 50 x 25 rectangle around it starts at (205,
    // 207.5). With stretched anchors the size is added to the parent's: (720 - 20) / 2 = 350 wide.
    // The bar's pivot is its left end, at 180 - 150 = 30, which stays put while the width shrinks
    // to 600 x 0.5 x 0.5 = 150.
    const Row rows[] = {
        {"centred",
         {.5f, .5f},
         {.5f, .5f},
         {.5f, .5f},
         {100, 50},
         {},
         {1, 1, 1},
         {1, 1, 1},
         {155, 307.5f, 50, 25}},
        // Up in UI units is up on the frame: smaller pixel rows.
        {"moved right and up",
         {.5f, .5f},
         {.5f, .5f},
         {.5f, .5f},
         {100, 50},
         {100, 200},
         {1, 1, 1},
         {1, 1, 1},
         {205, 207.5f, 50, 25}},
        {"stretched with a margin",
         {0, 0},
         {1, 1},
         {.5f, .5f},
         {-20, -40},
         {},
         {1, 1, 1},
         {1, 1, 1},
         {5, 10, 350, 620}},
        // The launch screen's bar: scaled from its left end.
        {"bar at half scale",
         {.5f, .5f},
         {.5f, .5f},
         {0, .5f},
         {600, 16},
         {-300, 0},
         {.5f, 1, 1},
         {1, 1, 1},
         {30, 316, 150, 8}},
        {"in a parent scaled twice",
         {.5f, .5f},
         {.5f, .5f},
         {.5f, .5f},
         {100, 50},
         {50, 0},
         {1, 1, 1},
         {2, 2, 1},
         {180, 295, 100, 50}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneObject* parent = canvas_->add_child("parent");
        auto* pr = parent->add_component<UiRect>();
        // The parent spans the canvas, so a child's anchors refer to the full 720 x 1280 area,
        // while the parent's scale acts about the centre.
        pr->anchor_min = {0, 0};
        pr->anchor_max = {1, 1};
        pr->local_scale = row.parent_scale;
        SceneObject* o = parent->add_child("o");
        auto* r = o->add_component<UiRect>();
        r->anchor_min = row.anchor_min;
        r->anchor_max = row.anchor_max;
        r->pivot = row.pivot;
        r->size_delta = row.size;
        r->set_anchored_position(row.at);
        r->local_scale = row.scale;
        // Kept in a variable because `p` points into it.
        const auto placed = place();
        const UiLayout::Placed* p = find(placed, o);
        ASSERT_NE(p, nullptr);
        EXPECT_FLOAT_EQ(p->rect.x, row.want.x);
        EXPECT_FLOAT_EQ(p->rect.y, row.want.y);
        EXPECT_FLOAT_EQ(p->rect.width, row.want.width);
        EXPECT_FLOAT_EQ(p->rect.height, row.want.height);
        // Scales multiply down the tree, starting with the canvas's 0.5: the bar gets 0.5 x 1 x
        // 0.5 = 0.25, the child of the doubled parent 0.5 x 2 x 1 = 1.
        EXPECT_FLOAT_EQ(p->scale.x, 0.5f * row.parent_scale.x * row.scale.x);
        parent->destroy();
    }
}

TEST_F(UiLayoutTest, InactiveAndNonUiSubtreesAreLeftOutAndGroupsCombine) {
    auto ui = [](SceneObject* parent, const char* name) {
        SceneObject* o = parent->add_child(name);
        o->add_component<UiRect>();
        return o;
    };
    SceneObject* off = ui(canvas_, "off");
    SceneObject* under_off = ui(off, "under off");
    // Only the parent is switched off; the child is left out because of its ancestor.
    off->set_active(false);
    SceneObject* plain = canvas_->add_child("plain");  // no UiRect: not UI
    // This one has a rectangle itself, yet it is left out because the chain of UI parents is
    // broken above it.
    SceneObject* under_plain = ui(plain, "under plain");
    SceneObject* faded = ui(canvas_, "faded");
    faded->add_component<UiAlphaGroup>()->alpha = 0.5f;
    SceneObject* inner = ui(faded, "inner");
    auto* g = inner->add_component<UiAlphaGroup>();
    g->alpha = 0.5f;
    g->blocks_raycasts = false;
    SceneObject* leaf = ui(inner, "leaf");

    const auto placed = place();
    EXPECT_EQ(find(placed, off), nullptr);
    EXPECT_EQ(find(placed, under_off), nullptr);
    EXPECT_EQ(find(placed, plain), nullptr);
    EXPECT_EQ(find(placed, under_plain), nullptr);
    ASSERT_NE(find(placed, leaf), nullptr);
    EXPECT_FLOAT_EQ(find(placed, faded)->alpha, 0.5f);
    // The inner group's raycast setting works downwards only, so the outer object still takes
    // raycasts.
    EXPECT_TRUE(find(placed, faded)->raycasts);
    // Alphas of nested groups multiply: 0.5 x 0.5 = 0.25. The leaf has no group and inherits both
    // settings.
    EXPECT_FLOAT_EQ(find(placed, leaf)->alpha, 0.25f);
    EXPECT_FALSE(find(placed, leaf)->raycasts);
    // Drawing order: the canvas, then each tree parent first.
    EXPECT_EQ(placed.front().object, canvas_);
    // Subtracting the start of the list turns each pointer into its index.
    EXPECT_LT(find(placed, inner) - placed.data(), find(placed, leaf) - placed.data());
}

}  // namespace
}  // namespace dlaunch::engine
