/*
 * Drives the event bus through its return values and the state it leaves: call gives the number of
 * handlers it ran, size the length of an event's list, or -1 where there is no list. Handlers made
 * by the fixture append their names to one shared vector, so the order of a dispatch can be
 * compared as text, and exceptions are read back as console records. Later tests re-enter the bus
 * from inside a handler to stop, nest, add or reset, and where marks matter they check that
 * _evts_on ends up empty.
 */
#include "runtime/bevent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/error_records.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BeventTest : public test::TestEnv {
  protected:
    // A handler that records its name and returns result.
    Rtn_int h(std::string name, int32_t result = 0) {
        // Holds the fixture by pointer and the name by copy, so the handler may outlive this call
        // but not the test.
        return [this, name, result] {
            calls.push_back(name);
            return result;
        };
    }
    std::vector<std::string> errors() const { return test::error_records(*console_); }

    Bevent bus;
    std::vector<std::string> calls;
};

// Bound as object plus member function, which lets a test build an equal handler a second time; a
// lambda cannot be rebuilt that way.
struct Counter {
    int32_t n = 0;
    int32_t on() { return ++n, 0; }
};

TEST_F(BeventTest, SubscriptionsRefuseEqualHandlers) {
    // With no list for the event, size reports -1, while clear and rem report that nothing was
    // removed.
    EXPECT_EQ(bus.size(5), -1);
    EXPECT_EQ(bus.clear(5), 0);
    EXPECT_FALSE(bus.rem(5, h("a")));

    Counter k;
    EXPECT_TRUE(bus.add(5, Rtn_int(&k, &Counter::on)));
    EXPECT_FALSE(bus.add(5, Rtn_int(&k, &Counter::on)));  // made anew, still equal
    EXPECT_FALSE(bus.add(5, Rtn_int()));
    const Rtn_int a = h("a");
    EXPECT_TRUE(bus.add(5, a));
    EXPECT_FALSE(bus.add(5, a));
    EXPECT_TRUE(bus.add(5, h("a")));  // another lambda is another handler
    EXPECT_EQ(bus.size(5), 3);

    EXPECT_EQ(bus.call(5), 3);
    EXPECT_EQ(k.n, 1);
    EXPECT_TRUE(bus.rem(5, Rtn_int(&k, &Counter::on)));
    EXPECT_FALSE(bus.rem(5, Rtn_int(&k, &Counter::on)));
    // Two handlers are left, a and the second lambda, because k was removed above; clear returns
    // how many it dropped.
    EXPECT_EQ(bus.clear(5), 2);
    EXPECT_EQ(bus.size(5), 0);  // the cleared list stays
    EXPECT_EQ(bus.call(5), 0);
    EXPECT_EQ(bus.size(6), -1);
}

TEST_F(BeventTest, OneShotHandlerIsDroppedAfterItsCall) {
    bus.add(5, h("A"));
    bus.add(5, h("B", 1));
    bus.add(5, h("C", 2));  // only exactly 1 drops
    EXPECT_EQ(bus.call(5), 3);
    EXPECT_EQ(bus.call(5), 2);
    EXPECT_THAT(calls, ElementsAre("A", "B", "C", "A", "C"));
    EXPECT_EQ(bus.size(5), 2);
}

// A throw counts as a call and does not drop the handler. The first dispatch counts four and drops
// D, which returned 1; the second counts A and the two throwing handlers.
TEST_F(BeventTest, FailingHandlerIsCountedLoggedAndKept) {
    bus.add(5, h("A"));
    bus.add(5, []() -> int32_t { throw std::runtime_error("boom"); });
    bus.add(5, []() -> int32_t { throw 42; });
    bus.add(5, h("D", 1));
    EXPECT_EQ(bus.call(5), 4);
    EXPECT_EQ(bus.call(5), 3);
    EXPECT_THAT(calls, ElementsAre("A", "D", "A"));
    EXPECT_THAT(errors(), ElementsAre("E std::runtime_error: boom", "E unknown exception",
                                      "E std::runtime_error: boom", "E unknown exception"));
    EXPECT_NE(test::read_file(dir() + "app.log").find(" E std::runtime_error: boom\n"),
              std::string::npos);
}

TEST_F(BeventTest, StopEventEndsTheDispatchAfterTheCurrentHandler) {
    bool stopped = false, nested = false;
    int32_t inner = -1;
    bus.add(5, h("A"));
    bus.add(5, [&]() -> int32_t {
        calls.push_back("B");
        stopped = bus.stopEvent(5);
        // Its mark is gone, so the event may run again from here.
        if (!nested) {
            // Set before the inner call: B runs again inside it and would otherwise recurse
            // without end.
            nested = true;
            inner = bus.call(5);
        }
        return 1;
    });
    bus.add(5, h("C"));

    EXPECT_EQ(bus.call(5), 2);
    EXPECT_TRUE(stopped);
    // The inner dispatch ran A, B (which stopped it after itself) and never reached C.
    EXPECT_EQ(inner, 2);
    EXPECT_THAT(calls, ElementsAre("A", "B", "A", "B"));
    EXPECT_THAT(bus._evts_on, IsEmpty());
    // No dispatch of 5 is running any more, so there is nothing to stop.
    EXPECT_FALSE(bus.stopEvent(5));
    EXPECT_THAT(errors(), IsEmpty());
    // The inner dispatch dropped B; the outer one, finding C where B was, drops nothing.
    calls.clear();
    EXPECT_EQ(bus.call(5), 2);
    EXPECT_THAT(calls, ElementsAre("A", "C"));
}

TEST_F(BeventTest, OwnEventIsRefusedOtherEventsNest) {
    int32_t own = -1, other = -1;
    std::vector<int32_t> on_inside;
    bus.add(6, [&] {
        on_inside = bus._evts_on;
        return 0;
    });
    bus.add(6, h("6b"));
    bus.add(5, [&] {
        // Event 5 is already marked as running, so this call returns 0 and logs the refusal, while
        // 6 is free to run.
        own = bus.call(5);
        other = bus.call(6);
        return 0;
    });
    EXPECT_EQ(bus.call(5), 1);
    EXPECT_EQ(own, 0);
    EXPECT_EQ(other, 2);
    EXPECT_THAT(on_inside, ElementsAre(5, 6));
    EXPECT_THAT(bus._evts_on, IsEmpty());
    EXPECT_THAT(errors(), ElementsAre("E 【错误】重复调用触发事件 5"));
}

TEST_F(BeventTest, HandlersAddedDuringADispatchWaitForTheNext) {
    bus.add(5, [&] {
        calls.push_back("A");
        bus.add(5, h("late"));
        return 1;
    });
    bus.add(5, h("B"));
    // A and B make two; the late handler joined too late. A returned 1 and is dropped, so the
    // second dispatch runs B and late, again two.
    EXPECT_EQ(bus.call(5), 2);
    EXPECT_EQ(bus.call(5), 2);
    EXPECT_THAT(calls, ElementsAre("A", "B", "B", "late"));
}

TEST_F(BeventTest, ResetDuringADispatchLeavesNoMark) {
    std::vector<int32_t> on_after;
    int32_t again = -1;
    bus.add(6, [&] {
        bus.reset();
        on_after = bus._evts_on;
        bus.add(5, h("new"));
        again = bus.call(5);  // not refused: the mark went with the reset
        return 0;
    });
    bus.add(6, h("6b"));
    // The inner dispatch ends after one handler, so this returns 1, which would normally drop a
    // handler. List 5 has been replaced by then, and its new entry must survive, as size(5) shows
    // below.
    bus.add(5, [&] { return bus.call(6); });
    bus.add(5, h("5b"));

    // Both the inner and the outer dispatch end after their current handler.
    EXPECT_EQ(bus.call(5), 1);
    EXPECT_THAT(on_after, IsEmpty());
    EXPECT_EQ(again, 1);
    EXPECT_THAT(calls, ElementsAre("new"));
    EXPECT_THAT(bus._evts_on, IsEmpty());
    // Reset removes the lists themselves, hence -1 and not the 0 that clear leaves.
    EXPECT_EQ(bus.size(6), -1);
    EXPECT_EQ(bus.size(5), 1);
    EXPECT_THAT(errors(), IsEmpty());
}

}  // namespace
}  // namespace dlaunch
