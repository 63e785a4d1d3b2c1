/*
 * Queues methods by name with a delay in seconds, moves the engine clock by hand in milliseconds,
 * and runs frames to see which calls fire. The registered methods write their names to log_,
 * beside the component's own "update r", so one log shows both what ran and in which order. A due
 * call runs only when a frame follows the clock's advance.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class DelayedCallTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        make_host();
    }
    // A fresh object "host" with a recorder "r" whose methods "ping" and "pong" log their names.
    void make_host() {
        // Ends the objects of an earlier call, so host_ and r_ must both be set anew here before
        // use. Table rows call this to start without pending calls.
        scene_.destroy_all();
        host_ = scene_.create("host");
        r_ = add(host_, "r");
        for (const char* name : {"ping", "pong"})
            r_->register_method(name, [this, name] { log_.push_back(name); });
    }
    SceneObject* host_ = nullptr;
    Recorder* r_ = nullptr;
};

TEST_F(DelayedCallTest, FiresOnceWhenDueByTheEngineClock) {
    frame();
    EXPECT_TRUE(r_->invoke("ping", 1.0));
    EXPECT_TRUE(r_->is_invoking("ping"));
    EXPECT_FALSE(r_->is_invoking("pong"));
    // One millisecond short of the 1.0 second delay. The next advance reaches 1000 exactly, which
    // already counts as due.
    clock_->advance(999);
    EXPECT_EQ(frame(), (Log{"update r"}));
    clock_->advance(1);
    EXPECT_EQ(frame(), (Log{"update r", "ping"}));
    EXPECT_FALSE(r_->is_invoking());
    clock_->advance(5000);
    EXPECT_EQ(frame(), (Log{"update r"}));
}

TEST_F(DelayedCallTest, DueCallsRunInOrderOfDueTimeAndFireWhileInactive) {
    // Queued as 500, 200 and 0 ms, they run as 0, 200, 500: due time decides, not the order of the
    // calls. The inactive host logs no "update r".
    r_->invoke("pong", 0.5);
    r_->invoke("ping", 0.2);
    r_->invoke("ping", -3);  // counts as 0
    host_->set_active(false);
    clock_->advance(500);
    EXPECT_EQ(frame(), (Log{"ping", "ping", "pong"}));
}

TEST_F(DelayedCallTest, CancelledCallsDoNotFire) {
    struct Row {
        const char* what;
        std::function<void()> cancel;
        Log fired;
    } rows[] = {
        {"cancel by name", [this] { r_->cancel_invoke("ping"); }, {"pong"}},
        {"cancel all", [this] { r_->cancel_invoke(); }, {}},
        {"destroy the component", [this] { r_->destroy(); }, {}},
        {"destroy the object", [this] { host_->destroy(); }, {}},
        // cancelled by an earlier call of the same frame
        {"cancel from a due call",
         [this] {
             // "stop" is due at 0 and "ping" at 1000 ms, so in the one frame after the advance
             // "stop" runs first and removes "ping" before its turn.
             r_->register_method("stop", [this] { r_->cancel_invoke("ping"); });
             r_->invoke("stop", 0);
         },
         {"pong"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_host();
        frame();
        r_->invoke("ping", 1);
        r_->invoke("pong", 1);
        row.cancel();
        clock_->advance(1000);
        log_.clear();
        loop_.frame();
        // Whether the component still updates or logs its destruction differs by row; with those
        // entries removed, only fired calls are compared.
        std::erase(log_, "update r");
        std::erase_if(log_, [](const std::string& s) { return s.starts_with("destroy"); });
        EXPECT_EQ(log_, row.fired);
    }
}

TEST_F(DelayedCallTest, UnregisteredNameIsAConsoleError) {
    // A refused name returns false and leaves nothing pending.
    EXPECT_FALSE(r_->invoke("get_extend", 1));
    EXPECT_FALSE(r_->is_invoking());
    EXPECT_EQ(
        console_->texts(LogKind::error),
        (std::vector<std::string>{
            "invoke: no method 'get_extend' registered on 'host' (dlaunch::engine::Recorder)"}));
}

TEST_F(DelayedCallTest, CallsMayRescheduleThrowOrDestroyTheirComponent) {
    int repeats = 0;
    r_->register_method("again", [&] {
        ++repeats;
        r_->invoke("again", 0);  // due now, but runs in the next frame
    });
    r_->register_method("boom", [] { throw std::runtime_error("boom"); });
    r_->register_method("die", [this] { r_->destroy(); });
    r_->invoke("again", 0);
    // The exception is reported and must not stop the frame: "die", queued behind it, still has to
    // run.
    r_->invoke("boom", 0);
    r_->invoke("die", 0);
    r_->invoke("ping", 0);  // after "die": never runs
    frame();
    EXPECT_EQ(repeats, 1);
    EXPECT_EQ(exceptions(), std::vector<std::string>{"std::runtime_error: boom"});
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "ping"), 0);
    // Were the rescheduled "again" still pending, this frame would raise repeats to 2.
    frame();
    EXPECT_EQ(repeats, 1);  // destroyed with its component
}

}  // namespace
}  // namespace dlaunch::engine
