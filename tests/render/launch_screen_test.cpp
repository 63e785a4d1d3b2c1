// The built-in launch scene drawn off screen as a player sees it, at 360 x 640 (half the design
// size), while the launch component runs on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "boot/dlaunch.h"
#include "boot/launch_scene.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/render/ui_input.h"
#include "engine/render/ui_layout.h"
#include "engine/render/ui_renderer.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/texture.h"
#include "runtime/e_api.h"
#include "support/launch_env.h"

namespace dlaunch {
namespace {

using engine::Rect;

constexpr int kW = 360, kH = 640;

class LaunchScreenTest : public test::LaunchEnv {
  protected:
    void SetUp() override {
        LaunchEnv::SetUp();
        frame();
    }
    void set_screen() override { engine::App::set_screen(kW, kH); }

    void draw() { renderer_.draw(engine::Scene::current(), *shot_); }

    // Where an object of the launch scene lies on the frame.
    Rect rect_of(const std::string& path) const {
        const engine::SceneObject* o = root->transform_find(path);
        for (const auto& p : engine::UiLayout::place(engine::Scene::current(), kW, kH))
            if (p.object == o) return p.rect;
        ADD_FAILURE() << "'" << path << "' is not on the frame";
        return {};
    }
    // The pixels of `r` that satisfy `pred`.
    int count(const Rect& r, const std::function<bool(const std::array<uint8_t, 4>&)>& pred) {
        int n = 0;
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); ++y)
            for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x)
                if (pred(shot_->pixel(x, y))) ++n;
        return n;
    }
    // A pixel of the error window's paper, left of its texts (where the board lies once shown).
    std::array<uint8_t, 4> paper(const engine::Texture& shot) const {
        return shot.pixel(kW / 2 - 140, kH / 2);
    }
    static bool gold(const std::array<uint8_t, 4>& p) { return p[0] > 150 && p[0] > p[2] + 60; }
    static bool parchment(const std::array<uint8_t, 4>& p) {
        return p[0] > 190 && p[1] > 170 && p[2] > 120;
    }
    bool window_shown() const { return root->transform_find("s/errWin")->active_self(); }
    bool click(const std::string& path) {
        const Rect r = rect_of(path);
        const float x = r.x + r.width / 2, y = r.y + r.height / 2;
        input_.press(0, engine::Scene::current(), kW, kH, x, y);
        return input_.release(0, engine::Scene::current(), kW, kH, x, y);
    }
    // Shows the network error window the way the boot does: reported, and still reported 3 s
    // after the window was set up.
    void show_network_error() {
        launch->setError2("net error,retry：1", 0);
        wait_out_the_pacing();
        launch->setError2("net error,retry：2", 0);
    }
    void wait_out_the_pacing() {
        for (int i = 0; i < 200 && E_api::timeNow < launch->next_time; ++i) frame();
    }

    engine::UiRenderer renderer_;
    engine::UiInput input_;
    std::shared_ptr<engine::Texture> shot_ = engine::Texture::create(kW, kH);
};

TEST_F(LaunchScreenTest, TheBarsFilledWidthFollowsTheProgress) {
    const Rect bar = rect_of("s/splash/prog");
    // The middle row of the bar, where the fill is gold and the empty track dark.
    const Rect row{bar.x, bar.y + bar.height / 2, bar.width, 1};
    draw();
    EXPECT_EQ(count(row, gold), 0);
    for (const float p : {0.2f, 0.5f, 0.9f}) {
        SCOPED_TRACE(p);
        launch->setProgress2(p);
        for (int i = 0; i < 1000 && launch->prog->local_scale.x < p; ++i) frame();
        draw();
        EXPECT_NEAR(count(row, gold), p * bar.width, 3);
    }
}

TEST_F(LaunchScreenTest, TheErrorWindowShowsItsTextsAfterThePacingAndGoesOnWait) {
    launch->setError2("net error,retry：1", 0);
    draw();
    EXPECT_FALSE(parchment(paper(*shot_))) << "a network error shows only once it lasts 3 s";

    wait_out_the_pacing();
    launch->setError2("net error,retry：2", 0);
    ASSERT_TRUE(window_shown());
    draw();
    EXPECT_TRUE(parchment(paper(*shot_)));
    // Every text of the window is inked: the title, the tip, the explanation, both captions.
    for (const char* label : {"board/head/title", "board/tip", "board/content",
                              "board/btns/exit/Text", "board/btns/wait/Text"}) {
        SCOPED_TRACE(label);
        const Rect r = rect_of(std::string("s/errWin/") + label);
        const auto background = shot_->pixel(static_cast<int>(r.x) + 1, static_cast<int>(r.y) + 1);
        EXPECT_GT(count(r,
                        [&](const auto& p) {
                            return std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) +
                                       std::abs(p[2] - background[2]) >
                                   120;
                        }),
                  20);
    }

    EXPECT_TRUE(click("s/errWin/board/btns/wait"));
    EXPECT_FALSE(window_shown());
    draw();
    EXPECT_FALSE(parchment(paper(*shot_)));
}

TEST_F(LaunchScreenTest, AClickOnAButtonsRectangleCallsItsHandler) {
    struct Row {
        const char* button;
        std::function<bool()> handled;
    };
    const Row rows[] = {
        {"wait", [this] { return !window_shown(); }},
        {"exit", [] { return engine::FrameLoop::shared().quit_requested(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button);
        show_network_error();
        ASSERT_TRUE(window_shown());
        // The board around the buttons takes the click without doing anything.
        const Rect board = rect_of("s/errWin/board");
        input_.press(0, engine::Scene::current(), kW, kH, board.x + 4, board.y + 4);
        EXPECT_FALSE(input_.release(0, engine::Scene::current(), kW, kH, board.x + 4, board.y + 4));
        EXPECT_FALSE(row.handled());
        EXPECT_TRUE(click(std::string("s/errWin/board/btns/") + row.button));
        EXPECT_TRUE(row.handled());
    }
}

TEST_F(LaunchScreenTest, TheFadeLowersTheScreensAlphaUntilItIsGone) {
    // The whole frame's brightness, frame after frame, from stopSplash until the screen is gone.
    auto brightness = [this] {
        draw();
        long sum = 0;
        for (size_t i = 0; i < shot_->pixels().size(); i += 4)
            sum += shot_->pixels()[i] + shot_->pixels()[i + 1] + shot_->pixels()[i + 2];
        return sum;
    };
    const long before = brightness();
    ASSERT_GT(before, 0);
    Dlaunch::stopSplash(1);
    for (int i = 0; i < 200 && launch->prog->local_scale.x < 1; ++i) frame();
    std::vector<long> seen;
    for (int i = 0; i < 100 && root->transform_find("s"); ++i) {
        frame();
        seen.push_back(brightness());
    }
    ASSERT_EQ(root->transform_find("s"), nullptr) << "the screen never went";
    ASSERT_GE(seen.size(), 10u);
    // Four frames of delay, then darker every frame, down to nothing but the cleared frame.
    for (size_t i = 4; i < seen.size(); ++i) EXPECT_LT(seen[i], seen[i - 1]) << "frame " << i;
    EXPECT_LT(seen[seen.size() - 2], before / 5);
    EXPECT_EQ(seen.back(), 0);
}

}  // namespace
}  // namespace dlaunch
