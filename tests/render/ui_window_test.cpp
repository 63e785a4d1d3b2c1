#include "engine/render/ui_window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/ui_image.h"
#include "render_fixture.h"

namespace dlaunch::engine {
namespace {

// SDL's dummy video driver: a real window surface and event queue, without a display.
class UiWindowTest : public RenderTest {
  protected:
    void SetUp() override {
        RenderTest::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
    }
    static void push(const SDL_Event& e) {
        ASSERT_EQ(SDL_PushEvent(const_cast<SDL_Event*>(&e)), 1);
    }
    static SDL_Event mouse(Uint32 type, int x, int y, Uint32 which = 0) {
        SDL_Event e{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.which = which;
        e.button.x = x;
        e.button.y = y;
        return e;
    }
};

TEST_F(UiWindowTest, ShowsTheFrameAsDrawn) {
    UiWindow window("test", kSize, kSize);
    ASSERT_EQ(window.width(), kSize);
    // Four colours, so a swapped channel or a flipped row shows.
    auto frame = Texture::create(kSize, kSize);
    const uint8_t colours[4][4] = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const uint8_t* c = colours[(y < kSize / 2 ? 0 : 2) + (x < kSize / 2 ? 0 : 1)];
            std::copy(c, c + 4, frame->pixels().begin() + (y * kSize + x) * 4);
        }
    window.present(*frame);
    EXPECT_EQ(window.read_back()->pixels(), frame->pixels());
}

TEST_F(UiWindowTest, MouseAndFingersClickButtonsAndClosingEndsIt) {
    int clicks = 0;
    SceneObject* o = box("button", 50, 50, 50, 50);
    o->add_component<UiImage>();
    o->add_component<UiButton>()->add_listener(UiButton::Handler([&clicks] { ++clicks; }));
    UiWindow window("test", kSize, kSize);
    UiInput input;
    draw();
    window.present(*frame_);

    push(mouse(SDL_MOUSEBUTTONDOWN, 75, 75));
    push(mouse(SDL_MOUSEBUTTONUP, 75, 75));
    EXPECT_TRUE(window.poll(input, scene_));
    EXPECT_EQ(clicks, 1);
    // A touch comes as finger events (at 0..1 of the window) and as mouse events SDL makes of
    // it; it clicks once.
    SDL_Event finger{};
    finger.type = SDL_FINGERDOWN;
    finger.tfinger.fingerId = 7;
    finger.tfinger.x = 0.75f;
    finger.tfinger.y = 0.75f;
    push(finger);
    push(mouse(SDL_MOUSEBUTTONDOWN, 75, 75, SDL_TOUCH_MOUSEID));
    finger.type = SDL_FINGERUP;
    push(finger);
    push(mouse(SDL_MOUSEBUTTONUP, 75, 75, SDL_TOUCH_MOUSEID));
    EXPECT_TRUE(window.poll(input, scene_));
    EXPECT_EQ(clicks, 2);
    // A click beside the button does nothing.
    push(mouse(SDL_MOUSEBUTTONDOWN, 25, 75));
    push(mouse(SDL_MOUSEBUTTONUP, 25, 75));
    EXPECT_TRUE(window.poll(input, scene_));
    EXPECT_EQ(clicks, 2);

    SDL_Event quit{};
    quit.type = SDL_QUIT;
    push(quit);
    EXPECT_FALSE(window.poll(input, scene_));
}

}  // namespace
}  // namespace dlaunch::engine
