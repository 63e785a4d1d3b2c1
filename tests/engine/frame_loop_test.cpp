#include "engine/frame_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class FrameLoopTest : public EngineTest {};

TEST_F(FrameLoopTest, OneFrameRunsItsPhasesInOrder) {
    SceneObject* o = scene_.create("o");
    Recorder* r = add(o, "r");
    r->register_method("late", [this] { log_.push_back("delayed call"); });
    // A delay of 0 doesn't mean at once: a call made here would be wiped when frame() clears the
    // log.
    r->invoke("late", 0);
    r->start_routine([this] {
        // Logs only after the scene has counted a frame, so a run before that leaves no entry.
        if (scene_.frame_index() > 0) log_.push_back("routine");
        return false;
    });
    r->on_update = [this](Recorder&) {
        EXPECT_EQ(loop_.frame_ms(), clock_->local_ms());
        // Posted during update and still run in the same frame, behind what was queued earlier.
        queue_.post([this] { log_.push_back("continuation"); });
    };
    queue_.post([this] { log_.push_back("earlier continuation"); });
    EXPECT_EQ(frame(), (Log{"start r", "update r", "routine", "delayed call",
                            "earlier continuation", "continuation"}));
    EXPECT_EQ(loop_.frame_count(), 1);
}

TEST_F(FrameLoopTest, RunAdvancesAVirtualClockOneFrameTimePerFrame) {
    const int64_t t0 = clock_->local_ms();
    loop_.set_target_frame_rate(30);
    EXPECT_EQ(loop_.run({.max_frames = 30}), RunEnd::frame_limit);
    EXPECT_EQ(loop_.frame_count(), 30);
    EXPECT_EQ(clock_->local_ms() - t0, 1000);  // 33 or 34 ms a frame, no drift
    EXPECT_NEAR(loop_.delta_seconds(), 1.0 / 30, 0.001);

    loop_.set_target_frame_rate(0);  // the default rate
    EXPECT_EQ(loop_.frame_rate(), FrameLoop::default_frame_rate);
    EXPECT_EQ(loop_.run({.max_ms = 2000}), RunEnd::time_limit);
    // 2000 ms at the default 30 frames a second add 60 to the first 30.
    EXPECT_EQ(loop_.frame_count(), 90);
}

TEST_F(FrameLoopTest, QuitEndsRunAfterTheRequestingFrame) {
    Recorder* r = add(scene_.create("o"), "r");
    r->on_update = [this](Recorder&) {
        // The count already includes the frame that is running, so this is the fifth frame, and it
        // is finished before run() returns.
        if (loop_.frame_count() == 5) {
            loop_.request_quit(3);
            loop_.request_quit(9);  // the first code stays
        }
    };
    EXPECT_FALSE(loop_.quit_requested());
    EXPECT_EQ(loop_.run({.max_frames = 100}), RunEnd::quit);
    EXPECT_EQ(loop_.frame_count(), 5);
    EXPECT_TRUE(loop_.quit_requested());
    EXPECT_EQ(loop_.exit_code(), 3);
    EXPECT_EQ(loop_.run(), RunEnd::quit);  // no further frame
    EXPECT_EQ(loop_.frame_count(), 5);
}

TEST_F(FrameLoopTest, NoExceptionLeavesAFrame) {
    add(scene_.create("o"), "r")->on_update = [this](Recorder&) {
        // Returns after logging an error, so the throw below is still reached.
        loop_.frame();  // re-entry is refused
        throw std::runtime_error("update failed");
    };
    queue_.post([] { throw std::logic_error("continuation failed"); });
    EXPECT_NO_THROW(loop_.frame());
    // The queue's exception is here too: a failing update doesn't keep later phases from running.
    EXPECT_EQ(exceptions(), (std::vector<std::string>{"std::runtime_error: update failed",
                                                      "std::logic_error: continuation failed"}));
    EXPECT_EQ(console_->texts(LogKind::error),
              std::vector<std::string>{"FrameLoop::frame: called from inside a frame"});
    // The refused inner call isn't counted.
    EXPECT_EQ(loop_.frame_count(), 1);
}

// Every frame is reported once, after its last phase, even one whose update threw; a refused
// re-entry is no frame; a throwing observer does not stop the loop.
TEST_F(FrameLoopTest, TheFrameObserverSeesEveryFrameAfterItsWork) {
    std::vector<int64_t> seen;
    bool drained = false;
    loop_.set_frame_observer([&](int64_t frame, int64_t work_us) {
        EXPECT_GE(work_us, 0);
        EXPECT_TRUE(drained) << "frame " << frame << " reported before its main queue ran";
        seen.push_back(frame);
        drained = false;
        if (frame == 4) throw std::runtime_error("observer failed");
    });
    add(scene_.create("o"), "r")->on_update = [this, &drained](Recorder&) {
        queue_.post([&drained] { drained = true; });
        if (loop_.frame_count() == 2) {
            loop_.frame();
            throw std::runtime_error("update failed");
        }
    };
    EXPECT_EQ(loop_.run({.max_frames = 6}), RunEnd::frame_limit);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(exceptions(), (std::vector<std::string>{"std::runtime_error: update failed",
                                                      "std::runtime_error: observer failed"}));

    loop_.set_frame_observer(nullptr);
    loop_.frame();
    EXPECT_EQ(seen.size(), 6u);
}

TEST_F(FrameLoopTest, SettingsKeepTheirValues) {
    EXPECT_EQ(loop_.target_frame_rate(), 30);
    EXPECT_FALSE(loop_.run_in_background());
    EXPECT_EQ(loop_.sleep_timeout(), FrameLoop::sleep_system);
    loop_.set_target_frame_rate(60);
    loop_.set_run_in_background(true);
    loop_.set_sleep_timeout(FrameLoop::sleep_never);
    EXPECT_EQ(loop_.frame_rate(), 60);
    EXPECT_TRUE(loop_.run_in_background());
    EXPECT_EQ(loop_.sleep_timeout(), FrameLoop::sleep_never);
}

}  // namespace
}  // namespace dlaunch::engine
