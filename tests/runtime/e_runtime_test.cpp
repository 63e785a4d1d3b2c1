#include "runtime/e_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frame_loop.h"
#include "engine/scene.h"
#include "runtime/e_api.h"
#include "runtime/e_task.h"
#include "runtime/service_env.h"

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
        // Both refer to this fixture.
        E_api::onUpdate = nullptr;
        E_task::_update.clear();
        ServiceEnv::TearDown();
    }
    static void frame() { engine::FrameLoop::shared().frame(); }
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

TEST_F(FrameHostTest, AFailingHookIsLoggedEveryFrameAndTheTasksGoOn) {
    int tasks = 0, calls = 0;
    E_task::addUpdate([&] { ++tasks; });
    E_api::onUpdate = [&] {
        if (++calls <= 3) throw std::runtime_error("hook failed");
        throw 42;
    };

    for (int i = 0; i < 4; ++i) frame();

    EXPECT_EQ(tasks, 4);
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
