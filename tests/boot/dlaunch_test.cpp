/*
 * Steps the launch component frame by frame, or calls its methods directly, and compares the
 * progress bar, the fade, the error window and the call into the game assembly with exact values.
 * The environment supplies the scene root and the component, whose start runs in the first frame,
 * so most tests begin with one frame. `inst` and the fields of `E_api` are static state that tests
 * read or move by hand. Ending the splash runs in stages: the bar fills, four frames pass, the
 * alpha falls, and then the visual part and the component go.
 */
#include "boot/dlaunch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/launch_scene.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/managed_runtime.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/ui_button.h"
#include "engine/ui_canvas_scaler.h"
#include "modules/test_modules.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "support/launch_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

class DlaunchTest : public test::LaunchEnv {
  protected:
    // Looks the window up from the root each time and has to find it while it is inactive, since
    // several tests read its hidden state. It hangs below `s`, so this works only until the end of
    // the fade removes `s`.
    engine::SceneObject* win() const { return root->transform_find("s/errWin"); }
    engine::UiButton* button(const char* name) const {
        return win()
            ->transform_find(std::string("board/btns/") + name)
            ->get_component<engine::UiButton>();
    }
    // The progress is the horizontal scale of the fill, so 0 is empty and 1 is full.
    float bar() const { return launch->prog->local_scale.x; }
};

TEST_F(DlaunchTest, StartRunsTheBootOnceAndShowsTheLoadingTip) {
    launch->prog->local_scale.x = 0.7f;  // whatever the scene says, the bar starts at 0
    frame();
    EXPECT_EQ(Dlaunch::inst, launch);
    EXPECT_EQ(bar(), 0.0f);
    EXPECT_EQ(launch->pMax, 0.0f);
    // The window starts hidden although the lookup still reaches it; a null result here would mean
    // a broken scene, not a hidden window.
    EXPECT_FALSE(win()->active_self());
    EXPECT_TRUE(root->survives_scene_change());
    EXPECT_NE(E_api::uiAdapter, nullptr);
    EXPECT_NE(engine::Scene::current().find("__runtime"), nullptr);
    EXPECT_EQ(root->transform_find("s/splash/prog/loadtip")->get_component<engine::UiText>()->text,
              "服务器加载中...");
    // Cuts the first 22 characters off the record, so that the comparison begins at its "D".
    // Taking the front element also requires this to be the very first info record.
    EXPECT_EQ(console_->texts(engine::LogKind::info).front().substr(22), "D >>>>程序启动中...");

    // A second launch component complains and stays inert.
    auto* second = engine::Scene::current().create("second")->add_component<Dlaunch>();
    // The second component gets its start in this frame. It must leave `inst` on the first one,
    // and it is not destroyed for coming late.
    frame();
    EXPECT_EQ(Dlaunch::inst, launch);
    EXPECT_THAT(console_->texts(engine::LogKind::error),
                testing::Contains("都已经存在了，又调用了Start"));
    EXPECT_TRUE(second->alive());
}

TEST_F(DlaunchTest, DesignSizeRoundsHalvesToEven) {
    struct Row {
        float w, h;
        int32_t dw, dh;
    };
    // The halves are exact in a float, so only the rounding rule decides. 720.5 gives 720 and
    // 721.5 gives 722, because both go to the even neighbour. Rounding halves up would give 721
    // for the first width, and cutting off the fraction would give 721 for the second.
    const Row rows[] = {{720.5f, 1280.5f, 720, 1280}, {721.5f, 1279.5f, 722, 1280}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.w);
        root->get_component<engine::UiCanvasScaler>()->fit_root_to_screen = false;
        launch->stage->size_delta = {r.w, r.h};
        launch->s = nullptr;  // without a panel the adapter leaves the design size alone
        launch->_launch();
        EXPECT_EQ(E_api::design_w, r.dw);
        EXPECT_EQ(E_api::design_h, r.dh);
    }
}

TEST_F(DlaunchTest, BarCreepsToItsTargetWithoutOvershoot) {
    frame();
    launch->prog->local_scale.x = 0.2f;
    launch->pMax = 0.5f;
    int frames = 0;
    // The limit of 400 frames ends the loop if the bar stalls, and the assertion inside catches an
    // overshoot in the frame where it happens.
    while (bar() < 0.5f && frames < 400) {
        frame();
        ++frames;
        ASSERT_LE(bar(), 0.5f);
    }
    EXPECT_EQ(bar(), 0.5f);
    // The way from 0.2 to 0.5 is 0.3, which at 0.001 per frame takes 300 frames. One frame either
    // way allows for the rounding of the summed floats, while the end value itself must be exactly
    // the target.
    EXPECT_GE(frames, 299);
    EXPECT_LE(frames, 301);

    launch->prog->local_scale.x = 0.8f;  // ahead of its target: pulled back at once
    frame();
    EXPECT_EQ(bar(), 0.5f);
}

TEST_F(DlaunchTest, StopSplashFillsWaitsFourFramesThenFadesFaster) {
    frame();
    launch->prog->local_scale.x = 0.98f;
    Dlaunch::stopSplash(0.8f);
    // `inst` is cleared at once, long before the component is gone. That is why the second call
    // finds nothing to stop and the start alpha stays 0.8 instead of becoming 0.3.
    EXPECT_EQ(Dlaunch::inst, nullptr);
    Dlaunch::stopSplash(0.3f);  // no live instance: nothing
    EXPECT_EQ(launch->startAlpha, 0.8f);

    auto alpha = [&] { return launch->cg->alpha; };
    int fill = 0;
    while (bar() < 1.0f && fill < 10) {
        frame();
        ++fill;
    }
    EXPECT_EQ(fill, 2);  // 0.98 + 0.0165 per frame, capped at 1
    for (int i = 0; i < 4; ++i) {
        frame();
        // The group stays fully opaque during the delay; the start alpha of 0.8 is not applied
        // yet.
        EXPECT_EQ(alpha(), 1.0f) << "delay frame " << i;
    }
    std::vector<float> steps;
    // The first difference is taken from the start alpha and not from the 1.0 on screen, so the
    // first fading frame must land near 0.788.
    float last = 0.8f;
    // The component destroys itself at the end of the fade, which leaves `launch` dangling. The
    // weak pointer tells when that happens without keeping the component alive.
    const std::weak_ptr<engine::Component> alive = launch->weak();
    while (!alive.expired()) {
        frame();
        // The frame just run may have been the last one, so this check has to come before
        // `alpha()` reads through `launch`.
        if (alive.expired()) break;
        steps.push_back(last - alpha());
        last = alpha();
    }
    ASSERT_GE(steps.size(), 3u);
    // Each step is 0.005 larger than the one before, which is the acceleration: 0.012, 0.017,
    // 0.022.
    EXPECT_NEAR(steps[0], 0.012f, 1e-5);
    EXPECT_NEAR(steps[1], 0.017f, 1e-5);
    EXPECT_NEAR(steps[2], 0.022f, 1e-5);
    EXPECT_EQ(root->find_child("s"), nullptr);  // the visual screen is gone
    EXPECT_TRUE(root->alive());                 // the object that carried the component stays
    EXPECT_EQ(root->get_component<Dlaunch>(), nullptr);
}

TEST_F(DlaunchTest, OnFadeReplacesTheBuiltInFade) {
    frame();
    launch->prog->local_scale.x = 1;
    int calls = 0;
    launch->onFade = [&] { ++calls; };
    Dlaunch::stopSplash(0.5f);
    // The bar is already full, so no frame is spent on filling: four frames of delay, then five
    // that each call the handler once.
    for (int i = 0; i < 4 + 5; ++i) frame();
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(launch->cg->alpha, 0.5f);  // the start alpha, then never touched
    // With a handler set, the splash stays until `fadeComplete` is called; the handler's owner
    // ends it.
    launch->fadeComplete();
    EXPECT_EQ(root->find_child("s"), nullptr);
}

TEST_F(DlaunchTest, ProgressNeverPassesNineTenthsOrGoesBack) {
    frame();
    launch->setError2("x", 1);
    ASSERT_TRUE(win()->active_self());
    struct Row {
        float p;
        float pMax;
        bool hides;
    };
    // The rows build on each other because `pMax` carries over. 0.95 is refused and leaves 0, 0.3
    // is taken, the same 0.3 again still counts as progress and hides the window, 0.2 is refused
    // as a step back, and 0.9 is the highest value accepted.
    const Row rows[] = {{0.95f, 0.0f, false},
                        {0.3f, 0.3f, true},
                        {0.3f, 0.3f, true},
                        {0.2f, 0.3f, false},
                        {0.9f, 0.9f, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.p);
        // Shown again for each row, so that a hidden window can only come from this row's call.
        win()->set_active(true);
        launch->setProgress2(r.p);
        EXPECT_EQ(launch->pMax, r.pMax);
        EXPECT_EQ(win()->active_self(), !r.hides);
    }
}

TEST_F(DlaunchTest, ErrorWindowPacesNetworkErrorsAndShowsVersionErrorsAtOnce) {
    frame();
    auto text = [&](const char* path) {
        return win()->transform_find(path)->get_component<engine::UiText>()->text;
    };
    engine::SceneObject* wait = win()->transform_find("board/btns/wait");

    launch->setError2("net error,retry：1", 0);  // sets the window up, shows nothing
    EXPECT_FALSE(win()->active_self());
    EXPECT_EQ(text("board/head/title"), "提 示");
    EXPECT_EQ(text("board/btns/exit/Text"), "退 出");
    EXPECT_EQ(text("board/btns/wait/Text"), "继续等待");
    // The clock is moved by hand to test the edge: at 2999 ms the window is still held back, and
    // at exactly 3000 ms it opens.
    E_api::timeNow += 2999;
    launch->setError2("net error,retry：2", 0);
    EXPECT_FALSE(win()->active_self());
    E_api::timeNow += 1;
    launch->setError2("net error,retry：3", 0);
    EXPECT_TRUE(win()->active_self());
    EXPECT_EQ(launch->err_txt_tip->text, "net error,retry：3");
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_net);
    EXPECT_TRUE(wait->active_self());

    // The wait button hides the window and buys 3 s of silence.
    EXPECT_TRUE(button("wait")->click());
    EXPECT_FALSE(win()->active_self());
    EXPECT_EQ(launch->err_txt_tip->text, "");
    // No time has passed since the click, so this error falls into the new silence and stays
    // hidden.
    launch->setError2("net error,retry：4", 0);
    EXPECT_FALSE(win()->active_self());

    // Kind 1 ignores the silence that has just held back a network error, and it takes the wait
    // button away, which leaves only the exit.
    launch->setError2("can not found function!", 1);
    EXPECT_TRUE(win()->active_self());
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_ver);
    EXPECT_FALSE(wait->active_self());

    EXPECT_TRUE(button("exit")->click());
    EXPECT_TRUE(engine::FrameLoop::shared().quit_requested());

    // A missing text closes the window, whatever kind was shown before.
    launch->setError2(std::nullopt, 0);
    EXPECT_FALSE(win()->active_self());
}

// A boot step that fails is the version error at once, never a screen frozen at 0 %.
TEST_F(DlaunchTest, AFailedStartShowsTheVersionErrorAndNamesTheFault) {
    // A plain file at the folder's path makes creating the folder fail. It has to be there before
    // the first frame, in which the component starts.
    test::write_file(dir() + "app/_user", "a file where the user folder goes");
    frame();
    frame();
    EXPECT_TRUE(win()->active_self());
    EXPECT_FALSE(win()->transform_find("board/btns/wait")->active_self());
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_ver);
    const std::string fault = "Failed to create folder '" + dir() + "app/_user': Not a directory";
    EXPECT_EQ(launch->err_txt_tip->text, "start: " + fault);
    EXPECT_THAT(console_->texts(engine::LogKind::error),
                testing::Contains(testing::EndsWith("E [boot] start failed: "
                                                    "dlaunch::engine::FileError: " +
                                                    fault)));
}

class CallHotfix : public DlaunchTest {
  protected:
    void SetUp() override {
        DlaunchTest::SetUp();
        frame();
        frame();  // the frame host has started
    }
    // Loads a module's bytes as a game assembly. Nothing here unloads it, so loads within one test
    // add up.
    void load(const char* path) { engine::ManagedRuntime::load_assembly(test::module_bytes(path)); }
};

TEST_F(CallHotfix, CallsTheEntryOfTheLastLoadedGameAssembly) {
    load(TEST_MODULE_GAME_A);
    load(TEST_MODULE_GAME_B);
    ASSERT_NE(E_api::runtime, nullptr);
    EXPECT_FALSE(E_api::runtime->isLaunch);
    // `isLaunch` is still false before the call and turns true only when the entry was found and
    // called; the failing rows of the next test leave it false.
    launch->call_hotfix();
    EXPECT_THAT(console_->texts(engine::LogKind::info),
                testing::Contains("game_b: Main.startGameHotFix"));
    EXPECT_THAT(console_->texts(engine::LogKind::info),
                testing::Not(testing::Contains("game_a: Main.startGameHotFix")));
    EXPECT_TRUE(E_api::runtime->isLaunch);
}

TEST_F(CallHotfix, MissingClassOrMethodShowsTheVersionError) {
    struct Row {
        const char* module;
        const char* tip;
        bool record;
    };
    // The row without an assembly must come first, since later rows leave theirs loaded. A missing
    // class also writes a record to the log file, while a missing method shows only the window.
    const Row rows[] = {
        {nullptr, "can not found Main class! ", true},
        {TEST_MODULE_NO_MAIN, "can not found Main class! ", true},
        {TEST_MODULE_NO_ENTRY, "can not found function!", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.module ? r.module : "no assembly");
        if (r.module) load(r.module);
        win()->set_active(false);
        const std::string before = test::read_file(Eutil::logFile);
        launch->call_hotfix();
        EXPECT_TRUE(win()->active_self());
        EXPECT_EQ(launch->err_txt_tip->text, r.tip);
        EXPECT_EQ(launch->err_txt_content->text, launch->err_str_ver);
        EXPECT_FALSE(win()->transform_find("board/btns/wait")->active_self());
        // Compares only what this row appended, by cutting off the length the log file had before
        // the call.
        const std::string added = test::read_file(Eutil::logFile).substr(before.size());
        if (r.record)
            EXPECT_THAT(added, HasSubstr(std::string(r.module ? " Assembly-CSharp" : " ") +
                                         " 找不到启动类Main\n"));
        else
            EXPECT_EQ(added, "");
        EXPECT_FALSE(E_api::runtime->isLaunch);
    }
}

}  // namespace
}  // namespace dlaunch
