/*
 * Checks how pointer presses and releases become button clicks. Buttons are placed by frame pixels
 * in the fixture's private scene, each handler raises a counter, and the tests compare those
 * counters with what release returns. Nothing is drawn first, because the input calls take the
 * scene and the frame size directly. One test varies what lies in front of a button, the other
 * varies the pointer's path.
 */
#include "engine/render/ui_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/sprite.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_image.h"
#include "engine/ui_text.h"
#include "render_fixture.h"

namespace dlaunch::engine {
namespace {

class UiInputTest : public RenderTest {
  protected:
    // A button with an image covering x..x+w, y..y+h, counting its clicks into `count`.
    UiImage* button(const std::string& name, float x, float y, float w, float h, int& count) {
        SceneObject* o = box(name, x, y, w, h);
        auto* img = o->add_component<UiImage>();
        // The handler holds `count` by reference, so the counter must outlive the button.
        o->add_component<UiButton>()->add_listener(UiButton::Handler([&count] { ++count; }));
        return img;
    }
    // Presses and releases at one point with one pointer id; the result is release's, true when a
    // button took the click.
    bool click(float x, float y, int id = 0) {
        input_.press(id, scene_, kSize, kSize, x, y);
        return input_.release(id, scene_, kSize, kSize, x, y);
    }
    UiInput input_;
};

TEST_F(UiInputTest, TheTopmostTouchTargetTakesTheClick) {
    struct Row {
        const char* name;
        std::function<void(UiImage& front)> setup;
        bool front_clicks;
    };
    const Row rows[] = {
        {"the front button", [](UiImage&) {}, true},
        {"its caption belongs to it",
         [this](UiImage& front) {
             // The caption covers the whole front button and has no button of its own, so the
             // click at its centre has to reach the button on its parent.
             box("Text", 20, 20, 60, 60, front.object())->add_component<UiText>()->text = "退出";
         },
         true},
        {"a disabled image passes through", [](UiImage& front) { front.enabled = false; }, false},
        {"so does one that is no raycast target",
         [](UiImage& front) { front.raycast_target = false; }, false},
        {"and one under a group that lets raycasts through",
         [](UiImage& front) {
             front.object()->add_component<UiAlphaGroup>()->blocks_raycasts = false;
         },
         false},
        {"and an inactive one", [](UiImage& front) { front.object()->set_active(false); }, false},
        {"and a clear pixel of an image with an alpha threshold",
         [](UiImage& front) {
             // Every pixel has alpha 0, below the threshold of 0.5 set here, so the click falls to
             // the back button.
             auto clear = Texture::create(2, 2);  // transparent
             front.sprite = std::make_shared<Sprite>(Sprite{"clear", clear});
             front.alpha_hit_threshold = 0.5f;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int back_clicks = 0, front_clicks = 0;
        SceneObject* back = button("back", 0, 0, kSize, kSize, back_clicks)->object();
        UiImage* front = button("front", 20, 20, 60, 60, front_clicks);
        row.setup(*front);
        // True in every row, since one of the two buttons takes the click; the counters tell
        // which.
        EXPECT_TRUE(click(50, 50));
        EXPECT_EQ(front_clicks, row.front_clicks ? 1 : 0);
        EXPECT_EQ(back_clicks, row.front_clicks ? 0 : 1);
        // Outside the front button only the back one is there.
        EXPECT_EQ(UiInput::target_at(scene_, kSize, kSize, 10, 10), back);
        // Both buttons go before the counters their handlers refer to leave scope, and the next
        // row starts with an empty canvas.
        back->destroy();
        front->object()->destroy();
    }
}

TEST_F(UiInputTest, AButtonClicksWhenAPointerGoesDownAndUpOnIt) {
    int a = 0, b = 0;
    button("a", 0, 0, 50, 50, a);
    UiImage* bi = button("b", 50, 0, 50, 50, b);

    input_.press(1, scene_, kSize, kSize, 10, 10);
    EXPECT_FALSE(input_.release(1, scene_, kSize, kSize, 60, 10));  // dragged off
    EXPECT_EQ(a + b, 0);
    // Two fingers at once, each on its own button.
    input_.press(1, scene_, kSize, kSize, 10, 10);
    // The second press must not replace the first: presses are kept by pointer id, and the
    // releases come in the opposite order.
    input_.press(2, scene_, kSize, kSize, 60, 10);
    EXPECT_TRUE(input_.release(2, scene_, kSize, kSize, 61, 11));
    EXPECT_TRUE(input_.release(1, scene_, kSize, kSize, 11, 11));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Nothing under the pointer, a release without a press, a button that cannot be clicked.
    EXPECT_FALSE(click(10, 80));
    EXPECT_FALSE(input_.release(3, scene_, kSize, kSize, 10, 10));
    bi->object()->get_component<UiButton>()->interactable = false;
    EXPECT_FALSE(click(60, 10));
    EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace dlaunch::engine
