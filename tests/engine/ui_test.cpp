/*
 * Exercises the UI components on live scene objects: rectangle layout, component lookup, button
 * clicks, canvas scaling and component references. The tests set plain fields on components and
 * read derived values back, so layout must follow the current fields of the whole parent chain
 * with no refresh call in between. Clicks depend on state above the button as well as its own, and
 * the scaler writes its result into the rectangle on its own object. The scene comes from the base
 * fixture, while the screen size is set through App.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/ref.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_button.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"
#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class UiTest : public EngineTest {
  protected:
    // A root rectangle of that size with its pivot in the middle: rect (-w/2, -h/2, w, h).
    UiRect* root_rect(const std::string& name, float w, float h) {
        UiRect* r = scene_.create(name)->add_component<UiRect>();
        // A root has no parent span to add to, so the size delta is the whole size. Pivot and
        // anchors keep their defaults, and the expected values below count on those being the
        // middle.
        r->size_delta = {w, h};
        return r;
    }
    // The parent must already sit on a scene object, because the new child is created under that
    // object.
    static UiRect* child_rect(UiRect* parent, const std::string& name) {
        return parent->object()->add_child(name)->add_component<UiRect>();
    }
};

// Compares field by field, so a failure names the side that is off, and allows the few units of
// rounding that EXPECT_FLOAT_EQ accepts.
void expect_rect(const Rect& got, const Rect& want) {
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
    EXPECT_FLOAT_EQ(got.width, want.width);
    EXPECT_FLOAT_EQ(got.height, want.height);
}

TEST_F(UiTest, RectFollowsAnchorsSizeDeltaAndPivot) {
    UiRect* parent = root_rect("stage", 400, 200);
    // Size is the parent's size times the anchor span plus the delta, and the corner is minus
    // pivot times size. For "partial span" the width is 400 * (0.75 - 0.25) + 10 = 210 and the
    // height 200 * 1 - 100 = 100, so the corner is (-105, -50).
    struct Row {
        const char* name;
        Vec2 amin, amax, pivot, delta;
        Rect want;
    } rows[] = {
        {"point", {.5f, .5f}, {.5f, .5f}, {.5f, .5f}, {100, 50}, {-50, -25, 100, 50}},
        {"point, pivot off-centre",
         {.5f, .5f},
         {.5f, .5f},
         {1, .25f},
         {100, 40},
         {-100, -10, 100, 40}},
        {"stretched", {0, 0}, {1, 1}, {.5f, .5f}, {-20, -10}, {-190, -95, 380, 190}},
        {"stretched, pivot low left", {0, 0}, {1, 1}, {0, 0}, {-20, -10}, {0, 0, 380, 190}},
        {"stretched across only", {0, .5f}, {1, .5f}, {.5f, .5f}, {0, 30}, {-200, -15, 400, 30}},
        {"partial span", {.25f, 0}, {.75f, 1}, {.5f, .5f}, {10, -100}, {-105, -50, 210, 100}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new child for each row, so no setting carries over from the row before.
        UiRect* r = child_rect(parent, row.name);
        r->anchor_min = row.amin;
        r->anchor_max = row.amax;
        r->pivot = row.pivot;
        r->size_delta = row.delta;
        expect_rect(r->rect(), row.want);
    }
}

TEST_F(UiTest, RectWithoutUiRectParentIsItsSizeDeltaAndNestedSpansChain) {
    UiRect* root = root_rect("root", 300, 100);
    root->anchor_min = {0, 0};  // anchors of a root stretch over nothing
    root->anchor_max = {1, 1};
    expect_rect(root->rect(), {-150, -50, 300, 100});

    // A parent object without a UiRect counts as no parent rectangle: the full anchor span adds
    // nothing and the size stays 10 by 20.
    SceneObject* plain = scene_.create("plain");
    UiRect* under_plain = plain->add_child("r")->add_component<UiRect>();
    under_plain->anchor_min = {0, 0};
    under_plain->anchor_max = {1, 1};
    under_plain->size_delta = {10, 20};
    expect_rect(under_plain->rect(), {-5, -10, 10, 20});

    // A stretched rectangle inside a stretched one inside the root.
    UiRect* mid = child_rect(root, "mid");
    mid->anchor_min = {0, 0};
    mid->anchor_max = {1, 1};
    // 300 - 100 makes mid 200 wide; its height stays the root's 100.
    mid->size_delta = {-100, 0};
    UiRect* leaf = child_rect(mid, "leaf");
    leaf->anchor_min = {0, 0};
    // Half of mid's 200 gives a width of 100. The leaf's own size delta is left at its default,
    // which adds nothing.
    leaf->anchor_max = {.5f, 1};
    expect_rect(leaf->rect(), {-50, -50, 100, 100});
    // Only the root changes, two levels up: mid becomes 500 - 100 = 400 wide and the leaf 200. A
    // size remembered from the first read would fail here.
    root->size_delta = {500, 100};
    expect_rect(leaf->rect(), {-100, -50, 200, 100});
}

TEST_F(UiTest, AnchoredPositionIsKeptAndLocalPositionFollowsTheParent) {
    UiRect* parent = root_rect("stage", 400, 200);
    UiRect* r = child_rect(parent, "corner");
    r->anchor_min = r->anchor_max = {0, 0};
    r->pivot = {0, 0};

    // The anchor reference point is the parent's lower left corner, (-200, -100) from its pivot.
    r->set_anchored_position({10, 20});
    EXPECT_EQ(r->local_position(), (Vec3{-190, -80, 0}));

    // The parent's left edge moves from -200 to -300. The anchored position holds, so the local x
    // becomes -300 + 10 = -290.
    parent->size_delta = {600, 200};
    EXPECT_EQ(r->anchored_position(), (Vec2{10, 20}));
    EXPECT_EQ(r->local_position(), (Vec3{-290, -80, 0}));

    // Setting the local position works the sum backwards: 0 - (-300) = 300 and 0 - (-100) = 100.
    // The z value has no anchored counterpart and is kept as given.
    r->set_local_position({0, 0, 5});
    EXPECT_EQ(r->anchored_position(), (Vec2{300, 100}));
    EXPECT_EQ(r->local_position(), (Vec3{0, 0, 5}));

    // Centred anchors and pivot in a centred parent: both positions are the same.
    UiRect* centred = child_rect(parent, "centred");
    centred->set_local_position({0, -38, 0});
    EXPECT_EQ(centred->anchored_position(), (Vec2{0, -38}));

    // Without a UiRect parent the reference point is the origin.
    UiRect* root = root_rect("root", 10, 10);
    // An off-centre pivot must not shift the result, since both positions are those of the pivot
    // itself.
    root->pivot = {0, 1};
    root->set_anchored_position({3, 4});
    EXPECT_EQ(root->local_position(), (Vec3{3, 4, 0}));
}

TEST_F(UiTest, UiComponentsAreFoundThroughChildPaths) {
    SceneObject* win = scene_.create("errWin");
    SceneObject* exit = win->add_child("board")->add_child("btns")->add_child("exit");
    auto* button = exit->add_component<UiButton>();
    exit->add_component<UiRect>();
    auto* caption = exit->add_child("Text")->add_component<UiText>();
    caption->text = "退 出";

    SceneObject* found = win->transform_find("board/btns/exit");
    ASSERT_EQ(found, exit);
    EXPECT_EQ(found->get_component<UiButton>(), button);
    // The lookup stays on the object itself: the text sits on the child "Text", so it is not found
    // here.
    EXPECT_EQ(found->get_component<UiText>(), nullptr);
    // The rectangle already there must come back, not a second one.
    EXPECT_EQ(found->get_or_add_component<UiRect>(), exit->get_component<UiRect>());
    ASSERT_NE(win->transform_find("board/btns/exit/Text"), nullptr);
    EXPECT_EQ(win->transform_find("board/btns/exit/Text")->get_component<UiText>()->text, "退 出");
    EXPECT_EQ(win->transform_find("board/btns/wait"), nullptr);
}

// Gives the click test a member function to bind. It borrows the log, which must outlive each call
// to hit().
struct Counter {
    std::vector<std::string>* log;
    void hit() { log->push_back("member"); }
};

TEST_F(UiTest, ClickRunsHandlersInOrderAndSurvivesAFailingOne) {
    auto* b = scene_.create("b")->add_component<UiButton>();
    std::vector<std::string> log;
    Counter counter{&log};
    b->add_listener([&] { log.push_back("first"); });
    // Placed between working handlers, so that "member" and "adder" in the log prove the click
    // went on after the throw.
    b->add_listener([&] { throw std::runtime_error("boom"); });
    b->add_listener({&counter, &Counter::hit});
    // Added during a click: runs from the next click on.
    b->add_listener([&] {
        log.push_back("adder");
        b->add_listener([&] { log.push_back("late"); });
    });

    // The click still counts as done when a handler throws; the exception ends up in the fixture's
    // list instead of reaching the caller.
    EXPECT_TRUE(b->click());
    EXPECT_EQ(log, (std::vector<std::string>{"first", "member", "adder"}));
    const auto ex = exceptions();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_NE(ex[0].find("boom"), std::string::npos) << ex[0];

    // A delegate of the same member on the same object removes the first one.
    EXPECT_TRUE(b->remove_listener({&counter, &Counter::hit}));
    EXPECT_FALSE(b->remove_listener({&counter, &Counter::hit}));
    log.clear();
    b->click();
    // The "late" handler added by the first click runs now. "adder" has just added another, which
    // must not run in this click, so "late" appears once.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "adder", "late"}));
}

TEST_F(UiTest, ClickDoesNothingWhenTheButtonCannotBePressed) {
    SceneObject* board = scene_.create("board");
    auto* group = board->add_component<UiAlphaGroup>();
    SceneObject* o = board->add_child("btns")->add_child("exit");
    auto* b = o->add_component<UiButton>();
    int n = 0;
    b->add_listener([&] { ++n; });

    // Each row sets all three switches, so the order of rows does not matter. The board and its
    // group are two levels above the button, which makes the check cover distant ancestors and not
    // just the direct parent.
    struct Row {
        const char* name;
        bool interactable, board_active, group_interactable;
        bool clicks;
    } rows[] = {
        {"pressable", true, true, true, true},
        {"not interactable", false, true, true, false},
        {"ancestor inactive", true, false, true, false},
        {"group above not interactable", true, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        b->interactable = row.interactable;
        board->set_active(row.board_active);
        group->interactable = row.group_interactable;
        n = 0;
        EXPECT_EQ(b->click(), row.clicks);
        EXPECT_EQ(n, row.clicks ? 1 : 0);
    }

    // Alphas multiply up the chain: 0.5 * 0.5 = 0.25 at the button's object, while the board sees
    // only its own 0.5.
    auto* inner = o->add_component<UiAlphaGroup>();
    group->alpha = 0.5f;
    inner->alpha = 0.5f;
    EXPECT_FLOAT_EQ(UiAlphaGroup::alpha_at(o), 0.25f);
    EXPECT_FLOAT_EQ(UiAlphaGroup::alpha_at(board), 0.5f);
}

TEST_F(UiTest, CanvasScalerSizesARootCanvasToTheScreen) {
    // The expected factors follow from a reference size of 720 by 1280. By width, 1080 / 720 =
    // 1.5; by height, 2048 / 1280 = 1.6. The blend of 2880 / 720 = 4 and 1280 / 1280 = 1 is their
    // geometric mean, 2, not the average 2.5. A match of 7 acts as 1. The canvas size is the
    // screen divided by the factor, as in 1536 / 1.6 = 960.
    struct Row {
        const char* name;
        int sw, sh;
        ScaleMode mode;
        float match;
        float k;
        Vec2 size;
    } rows[] = {
        {"9:16 by width", 1080, 1920, ScaleMode::scale_with_screen_size, 0, 1.5f, {720, 1280}},
        {"notched by width", 1080, 2400, ScaleMode::scale_with_screen_size, 0, 1.5f, {720, 1600}},
        {"tablet by height", 1536, 2048, ScaleMode::scale_with_screen_size, 1, 1.6f, {960, 1280}},
        {"blend", 2880, 1280, ScaleMode::scale_with_screen_size, .5f, 2, {1440, 640}},
        {"match clamped", 1536, 2048, ScaleMode::scale_with_screen_size, 7, 1.6f, {960, 1280}},
        {"constant pixel size", 1080, 1920, ScaleMode::constant_pixel_size, 0, 1, {1080, 1920}},
    };
    SceneObject* stage = scene_.create("stage");
    auto* r = stage->add_component<UiRect>();
    auto* scaler = stage->add_component<UiCanvasScaler>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        App::set_screen(row.sw, row.sh);
        scaler->scale_mode = row.mode;
        scaler->match_width_or_height = row.match;
        EXPECT_FLOAT_EQ(scaler->scale_factor(), row.k);
        scaler->fit_to_screen();
        EXPECT_FLOAT_EQ(r->size_delta.x, row.size.x);
        EXPECT_FLOAT_EQ(r->size_delta.y, row.size.y);
    }

    // The frame loop keeps it fitted; a nested canvas and a switched-off scaler are left alone.
    scaler->scale_mode = ScaleMode::scale_with_screen_size;
    scaler->match_width_or_height = 0;
    // The last row left the size at 1080 by 1920, so 720 by 1280 can only come from the fit made
    // during the frame.
    App::set_screen(1440, 2560);
    frame();
    EXPECT_EQ(r->size_delta, (Vec2{720, 1280}));
    UiRect* nested = stage->add_child("nested")->add_component<UiRect>();
    auto* nested_scaler = nested->object()->add_component<UiCanvasScaler>();
    nested_scaler->fit_to_screen();
    EXPECT_EQ(nested->size_delta, (Vec2{0, 0}));
    // If the scaler still ran, this screen would give 720 by 1600.
    scaler->fit_root_to_screen = false;
    App::set_screen(1080, 2400);
    frame();
    EXPECT_EQ(r->size_delta, (Vec2{720, 1280}));
}

TEST_F(UiTest, RefReadsNullOnceTheComponentIsGone) {
    SceneObject* o = scene_.create("o");
    Ref<UiRect> a = o->add_component<UiRect>();
    Ref<UiRect> b = o->add_child("c")->add_component<UiRect>();
    EXPECT_TRUE(a);
    // Removes one component only; the object and its child live on, so b still reads as set.
    a->destroy();
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_TRUE(b);
    // Destroying the object takes its children along, and with them the component b refers to.
    o->destroy();
    EXPECT_FALSE(b);

    // The component is alive here, yet the reference is null: being attached to an object is what
    // counts, not just being allocated.
    auto loose = std::make_shared<UiRect>();  // never added to an object
    EXPECT_FALSE(Ref<UiRect>(loose.get()));
    EXPECT_FALSE(Ref<UiRect>(nullptr));
}

}  // namespace
}  // namespace dlaunch::engine
