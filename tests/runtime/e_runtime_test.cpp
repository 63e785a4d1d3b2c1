#include "runtime/e_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frame_loop.h"
#include "engine/scene.h"
#include "engine/ui_rect.h"
#include "runtime/e_api.h"
#include "runtime/e_task.h"
#include "runtime/service_env.h"
#include "ui/eui_adapter.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;

class FrameHostTest : public test::ServiceEnv {
  protected:
    void SetUp() override {
        ServiceEnv::SetUp();
        E_api::init();
    }
    void TearDown() override {
        // These refer to this fixture.
        E_api::onUpdate = nullptr;
        E_api::uiAdapter.reset();
        E_task::_update.clear();
        ServiceEnv::TearDown();
    }
    static void frame() { engine::FrameLoop::shared().frame(); }

    // An adapter over a stage and a panel; it checks the stage at most every 50 ms of timeNow and
    // then moves its next_time on, which shows whether the frame host stepped it.
    std::shared_ptr<EuiAdapter> make_adapter() {
        engine::SceneObject* st = engine::Scene::current().create("stage");
        auto a = std::make_shared<EuiAdapter>();
        a->stage = st->add_component<engine::UiRect>();
        a->s = st->add_child("s")->add_component<engine::UiRect>();
        a->onChange = [] {};
        return a;
    }
    static bool adapter_stepped_this_frame() {
        return E_api::uiAdapter->next_time == E_api::timeNow + 50;
    }
};

TEST_F(FrameHostTest, EveryFrameStampsTheClockBeforeTheTasksAndTheHook) {
    std::vector<int64_t> seen_by_task, seen_by_hook;
    E_task::addUpdate([&] { seen_by_task.push_back(E_api::timeNow); });
    E_api::onUpdate = [&] { seen_by_hook.push_back(E_api::timeNow); };
    const int64_t t0 = clock_->local_ms();

    for (int i = 1; i <= 3; ++i) {
        clock_->advance(40);
        frame();
    }

    EXPECT_THAT(seen_by_task, ElementsAre(t0 + 40, t0 + 80, t0 + 120));
    EXPECT_EQ(seen_by_hook, seen_by_task);
    EXPECT_EQ(E_api::timeNow, t0 + 120);
}

TEST_F(FrameHostTest, AFailingHookIsLoggedEveryFrameAndTheRestGoesOn) {
    E_api::uiAdapter = make_adapter();
    int tasks = 0, calls = 0, adapter_steps = 0;
    E_task::addUpdate([&] { ++tasks; });
    E_api::onUpdate = [&] {
        adapter_steps += adapter_stepped_this_frame();
        if (++calls <= 3) throw std::runtime_error("hook failed");
        throw 42;
    };

    for (int i = 0; i < 4; ++i) {
        clock_->advance(50);
        frame();
    }

    EXPECT_EQ(tasks, 4);
    EXPECT_EQ(adapter_steps, 4);
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(static_cast<bool>(E_api::onUpdate));
    const std::string by = " E_api::onUpdate, called by '__runtime' (dlaunch::E_runtime)";
    const std::string failed = "E std::runtime_error: hook failed" + by;
    // One record per frame, written by the console hook with the stack text; the failure never
    // reached the engine's own guard.
    EXPECT_THAT(log_lines(), ElementsAre(failed, failed, failed, "E int" + by));
}

TEST_F(FrameHostTest, DestructionRecordsTheRunLength) {
    clock_->advance(1234);
    engine::Scene::current().find("__runtime")->destroy();

    EXPECT_THAT(log_lines(), ElementsAre("E __runtime OnDestroy,程序退出，本次运行 1234 ms"));
    EXPECT_EQ(E_api::runtime, nullptr);
}

}  // namespace
}  // namespace dlaunch
