/*
 * Exercises routines, which are step functions a component runs once at the start and then once
 * per frame until they return true. The fixture builds one object with a Recorder and passes one
 * frame, so a test begins with a component that is already started. Steps and updates write to the
 * shared log, and frame() returns the entries of the frame it ran, which lets the tests compare
 * the exact order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class RoutineTest : public EngineTest {
  protected:
    // The base sets up the scene before make_host creates objects in it.
    void SetUp() override {
        EngineTest::SetUp();
        make_host();
    }
    // A fresh object "host" with a started recorder "r".
    void make_host() {
        // Clears what an earlier call built, so a test can call this once per table row; host_ and
        // r_ from before then dangle until they are assigned anew.
        scene_.destroy_all();
        host_ = scene_.create("host");
        r_ = add(host_, "r");
        // This is frame 1, so a test that waits for frame_index() == 2 means the first frame it
        // runs itself.
        frame();
    }
    // A step that logs "tag N" on its Nth call and is done after `steps` calls.
    Component::Step counting(std::string tag, int steps) {
        // The count lives behind a shared pointer, so copies of the step share it and the lambda
        // need not be mutable. With steps = 3 the calls log 1, 2, 3 and the third returns true.
        auto n = std::make_shared<int>(0);
        return [this, tag, steps, n] {
            log_.push_back(tag + " " + std::to_string(++*n));
            return *n >= steps;
        };
    }
    // The scene owns both; the pointers are valid until the object or component is destroyed.
    SceneObject* host_ = nullptr;
    Recorder* r_ = nullptr;
};

TEST_F(RoutineTest, FirstStepAtOnceThenOnePerFrameUntilDone) {
    log_.clear();
    const RoutineId id = r_->start_routine(counting("s", 3));
    EXPECT_EQ(log_, Log{"s 1"});
    EXPECT_TRUE(r_->routine_running(id));
    // Updates of components come before the routines' steps within a frame.
    EXPECT_EQ(frame(), (Log{"update r", "s 2"}));
    EXPECT_EQ(frame(), (Log{"update r", "s 3"}));
    EXPECT_FALSE(r_->routine_running(id));
    EXPECT_EQ(frame(), Log{"update r"});
    // Done in its first step, inside start_routine itself, yet it still uses up an id.
    EXPECT_EQ(r_->start_routine(counting("once", 1)), id + 1);
    EXPECT_FALSE(r_->routine_running(id + 1));
}

TEST_F(RoutineTest, StartedDuringAFrameResumesInTheNextOne) {
    r_->on_update = [this](Recorder& self) {
        // Limited to one frame, or every update would start another routine. The first step runs
        // inside the update, and the routine pass later in that frame must not run it again.
        if (scene_.frame_index() == 2) self.start_routine(counting("u", 5));
    };
    EXPECT_EQ(frame(), (Log{"update r", "u 1"}));
    EXPECT_EQ(frame(), (Log{"update r", "u 2"}));
}

TEST_F(RoutineTest, EndsWhenStoppedDestroyedOrFailing) {
    struct Row {
        const char* what;
        std::function<void(RoutineId)> end;
    } rows[] = {
        {"stop_routine", [this](RoutineId id) { r_->stop_routine(id); }},
        {"stop_all_routines", [this](RoutineId) { r_->stop_all_routines(); }},
        {"component destroyed", [this](RoutineId) { r_->destroy(); }},
        {"object destroyed", [this](RoutineId) { host_->destroy(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_host();
        // Held by the test and by the step, so a use count of 1 after the end proves that the step
        // itself was destroyed and not merely skipped.
        auto captured = std::make_shared<int>(0);
        const RoutineId id = r_->start_routine([captured] {
            ++*captured;
            return false;
        });
        row.end(id);
        EXPECT_EQ(captured.use_count(), 1);  // the step is released at once
        frame();
        EXPECT_EQ(*captured, 1);
    }

    // A throwing step is reported and ends only its own routine.
    scene_.destroy_all();
    // The last row destroyed the host, so new objects are needed before r_ is used again.
    SetUp();
    int calls = 0;
    const RoutineId failing = r_->start_routine([&] {
        // Call 1 happens in start_routine and call 2 in the first frame; a third would mean the
        // routine survived its exception.
        if (++calls == 2) throw std::runtime_error("step failed");
        return false;
    });
    r_->start_routine(counting("other", 3));
    frame();
    frame();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(exceptions(), std::vector<std::string>{"std::runtime_error: step failed"});
    // In place of a call stack the report names the routine's id, its object and the component
    // type.
    EXPECT_EQ(console_->lines.back().stack,
              "routine " + std::to_string(failing) + " of 'host' (dlaunch::engine::Recorder)");
    EXPECT_EQ(log_, (Log{"update r", "other 3"}));
}

TEST_F(RoutineTest, StepThatDestroysItsComponentIsSafe) {
    r_->start_routine([this] {
        // False in frame 1, so the destruction comes from the frame's routine pass while this very
        // step is running. Returning false afterwards asks for another call, which must not come.
        if (scene_.frame_index() == 2) r_->destroy();
        return false;
    });
    auto weak = r_->weak();
    frame();
    EXPECT_TRUE(weak.expired());
    // The object still lives, but nothing is left on it to update or resume.
    EXPECT_EQ(frame(), Log{});
}

TEST_F(RoutineTest, PausedWhileTheObjectIsInactive) {
    r_->start_routine(counting("p", 10));
    host_->set_active(false);
    EXPECT_EQ(frame(), Log{});
    host_->set_active(true);
    // "p 1" was logged at the start, and the inactive frame neither ran nor counted a step, so the
    // routine goes on with 2.
    EXPECT_EQ(frame(), (Log{"update r", "p 2"}));
}

}  // namespace
}  // namespace dlaunch::engine
