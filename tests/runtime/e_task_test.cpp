/*
 * Checks the three action lists of E_task by running frames by hand and comparing the names that
 * the actions leave behind. One E_task::update() stands for one frame: it takes one frame action,
 * then the update actions, then the later actions. Recording actions append to the fixture's
 * calls, and frames() joins them into one string per frame, so an expected "UL" tells both what
 * ran and in which order. The lists are static and outlive a test, so the fixture empties them
 * before and after each one.
 */
#include "runtime/e_task.h"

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

class ETaskTest : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        drop_all();
    }
    void TearDown() override {
        drop_all();  // the actions refer to this fixture
        TestEnv::TearDown();
    }
    static void drop_all() {
        E_task::_update.clear();
        E_task::_later.clear();
        E_task::_frame.clear();
    }

    // An action that records its name.
    Action a(std::string name) {
        // The name is captured by value because the parameter is gone by the time the action runs.
        return [this, name] { calls.push_back(name); };
    }
    // Runs n frames and returns what ran in them, one string per frame.
    std::vector<std::string> frames(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            calls.clear();
            E_task::update();
            std::string f;
            for (const auto& c : calls) f += c;
            out.push_back(f);
        }
        // Names of the last frame must not leak into a later direct look at calls.
        calls.clear();
        return out;
    }
    std::vector<std::string> errors() const { return test::error_records(*console_); }

    std::vector<std::string> calls;
};

struct Ticker {
    int n = 0;
    void tick() { ++n; }
};

TEST_F(ETaskTest, EachListRefusesEqualActions) {
    struct Row {
        const char* list;
        bool (*add)(const Action&);
        bool (*rem)(const Action&);
    } rows[] = {
        {"update", E_task::addUpdate, E_task::remUpdate},
        {"later", E_task::addLater, E_task::remLater},
        {"frame", E_task::addFrame, E_task::remFrame},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.list);
        Ticker t;
        EXPECT_TRUE(row.add(Action(&t, &Ticker::tick)));
        EXPECT_FALSE(row.add(Action(&t, &Ticker::tick)));  // a new delegate, the same callback
        EXPECT_FALSE(row.add(Action()));
        E_task::update();
        EXPECT_EQ(t.n, 1);
        const bool listed = std::string(row.list) != "later";  // later actions are gone by now
        EXPECT_EQ(row.rem(Action(&t, &Ticker::tick)), listed);
        // False here also shows that the refused add left no second entry; on the frame list a
        // single update would not reveal one, as it runs one action.
        EXPECT_FALSE(row.rem(Action(&t, &Ticker::tick)));
        E_task::update();
        EXPECT_EQ(t.n, 1);
    }
}

TEST_F(ETaskTest, FrameActionsRunOnePerFrameInRotation) {
    const Action b = a("B");
    E_task::addFrame(a("A"));
    E_task::addFrame(b);
    E_task::addFrame(a("C"));
    EXPECT_THAT(frames(4), ElementsAre("A", "B", "C", "A"));
    // After A, B, C, A the turn is B's; with B removed, C moves into its place, so the rotation
    // goes on with C instead of restarting at A.
    EXPECT_TRUE(E_task::remFrame(b));
    EXPECT_THAT(frames(4), ElementsAre("C", "A", "C", "A"));
}

TEST_F(ETaskTest, LaterActionRunsOnceInTheFirstLaterPassAfterItsAddition) {
    // Added outside a frame: the next frame. By a frame or an update action: the same frame,
    // after the update pass. By a later action: the next frame.
    E_task::addLater(a("L0"));
    E_task::addFrame([this] {
        calls.push_back("F");
        E_task::addLater(a("Lf"));
    });
    E_task::addUpdate([this] {
        calls.push_back("U");
        E_task::addLater(a("Lu"));
    });
    EXPECT_THAT(frames(1), ElementsAre("FUL0LfLu"));
    // With the other two lists empty, the next frames show later actions alone.
    E_task::_frame.clear();
    E_task::_update.clear();

    Action again;
    // Captured by reference because the action is still empty while its own lambda is built; a
    // copy would add nothing.
    again = [this, &again] {
        calls.push_back("R");
        E_task::addLater(again);
    };
    E_task::addLater(again);
    E_task::addLater([this] {
        calls.push_back("L");
        E_task::addLater(a("L2"));
    });
    // R may add itself again because a later action is off the list before it runs. It is still
    // pending at the end and refers to a local, so TearDown must drop it without running it.
    EXPECT_THAT(frames(3), ElementsAre("RL", "RL2", "R"));
}

TEST_F(ETaskTest, UpdatePassWalksASnapshot) {
    const Action u2 = a("U2"), u3 = a("U3");
    E_task::addUpdate([this, u2, u3] {
        calls.push_back("U1");
        E_task::remUpdate(u2);
        E_task::addUpdate(u3);
    });
    E_task::addUpdate(u2);
    // U2 still runs in the frame that removes it, and U3 waits for the next one.
    EXPECT_THAT(frames(2), ElementsAre("U1U2", "U1U3"));
}

TEST_F(ETaskTest, FailuresAreLoggedWithTheirPassAndDoNotStopIt) {
    E_task::addFrame([] { throw std::runtime_error("frame"); });
    E_task::addUpdate([] { throw std::runtime_error("update"); });
    E_task::addUpdate(a("U"));
    E_task::addLater([] { throw 7; });
    E_task::addLater(a("L"));
    // The later actions are used up in the first frame, so the second logs two failures instead of
    // three.
    EXPECT_THAT(frames(2), ElementsAre("UL", "U"));
    EXPECT_THAT(errors(), ElementsAre("E [E_task.frame] std::runtime_error: frame",
                                      "E [E_task.update] std::runtime_error: update",
                                      "E [E_task.later] unknown exception",
                                      "E [E_task.frame] std::runtime_error: frame",
                                      "E [E_task.update] std::runtime_error: update"));
}

TEST_F(ETaskTest, ExitFlushesLaterActionsOnceAndDropsTheRest) {
    E_task::addFrame(a("F"));
    E_task::addUpdate(a("U"));
    E_task::addLater([] { throw std::runtime_error("late"); });
    E_task::addLater([this] {
        calls.push_back("L");
        E_task::addLater(a("L2"));  // pending again after the flush
    });
    E_task::exit();
    EXPECT_THAT(calls, ElementsAre("L"));
    EXPECT_THAT(errors(), ElementsAre("E std::runtime_error: late"));
    EXPECT_THAT(E_task::_update, IsEmpty());
    EXPECT_THAT(E_task::_frame, IsEmpty());
    // L2, added during the flush, stays pending and runs in the next frame.
    EXPECT_THAT(frames(2), ElementsAre("L2", ""));

    E_task::addUpdate(a("U"));  // still usable
    EXPECT_THAT(frames(1), ElementsAre("U"));
}

TEST_F(ETaskTest, UpdateAndExitRefuseToRunFromAnAction) {
    E_task::addUpdate([this] {
        calls.push_back("U");
        E_task::update();
        E_task::exit();
    });
    E_task::addLater(a("L"));
    EXPECT_THAT(frames(2), ElementsAre("UL", "U"));
    // Two refusals in each of two frames; U running again in the second shows that the nested exit
    // dropped nothing.
    EXPECT_EQ(errors().size(), 4u);
    EXPECT_EQ(errors()[0], "E E_task.update called from a task action; ignored");
    EXPECT_EQ(errors()[1], "E E_task.exit called from a task action; ignored");
}

}  // namespace
}  // namespace dlaunch
