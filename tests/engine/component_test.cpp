/*
 * Runs scenes frame by frame and compares the calls that Recorder components log with the expected
 * order of starts, updates and destructions. A test hangs a function on a Recorder's start, update
 * or destruction to add, destroy, deactivate or throw in the middle of that call. The table of
 * changes during an update gives each row its own scene and loop, so nothing carries over between
 * rows.
 */
#include "engine/component.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class ComponentTest : public EngineTest {};

TEST_F(ComponentTest, StartsOnceBeforeTheFirstUpdateInTheFrameAfterBeingAdded) {
    SceneObject* o = scene_.create("o");
    Recorder* a = add(o, "a");
    a->on_update = [this, o](Recorder&) {
        // The index is 1 during the first frame, so b is added once and not again on later
        // updates.
        if (scene_.frame_index() == 1) add(o, "b");  // added during an update
    };
    Recorder* c = add(o, "c");
    c->on_start = [this, o](Recorder&) { add(o, "d"); };  // added during a start

    EXPECT_FALSE(a->started());
    EXPECT_EQ(frame(), (Log{"start a", "start c", "update a", "update c"}));
    // d precedes b because the starts of a frame run before its updates: c's start added d before
    // a's update added b. Both had to wait for this frame to start.
    EXPECT_EQ(frame(), (Log{"start d", "start b", "update a", "update c", "update d", "update b"}));
    EXPECT_EQ(frame(), (Log{"update a", "update c", "update d", "update b"}));
}

TEST_F(ComponentTest, InactiveObjectsGetNoStartOrUpdate) {
    SceneObject* parent = scene_.create("parent");
    SceneObject* child = parent->add_child("child");
    add(child, "child");
    parent->set_active(false);
    EXPECT_FALSE(child->active_in_hierarchy());
    EXPECT_EQ(frame(), Log{});
    EXPECT_EQ(frame(), Log{});
    parent->set_active(true);
    // The start was put off, not lost: it comes in the first frame in which the whole chain of
    // parents is active.
    EXPECT_EQ(frame(), (Log{"start child", "update child"}));
    child->set_active(false);
    EXPECT_EQ(frame(), Log{});
}

// What one component's update may do to others later in the same frame: nothing destroyed or
// deactivated may be called afterwards (ASan checks for touched memory).
TEST_F(ComponentTest, ChangesDuringAnUpdateTakeEffectAtOnce) {
    // act runs inside a's update; host holds a and b, other holds c. frame is the log of that
    // frame and next the log of the one after. Destroying host, for example, gives update a,
    // destroy a, destroy b, update c, and then update c alone.
    struct Row {
        const char* what;
        std::function<void(SceneObject* host, SceneObject* other, Recorder* self, Recorder* b)> act;
        Log frame;
        Log next;
    } rows[] = {
        {"destroy a later component",
         [](auto*, auto*, auto*, Recorder* b) { b->destroy(); },
         {"update a", "destroy b", "update c"},
         {"update a", "update c"}},
        {"destroy itself",
         [](auto*, auto*, Recorder* self, auto*) { self->destroy(); },
         {"update a", "destroy a", "update b", "update c"},
         {"update b", "update c"}},
        {"destroy its own object",
         [](SceneObject* host, auto*, auto*, auto*) { host->destroy(); },
         {"update a", "destroy a", "destroy b", "update c"},
         {"update c"}},
        {"destroy the other object",
         [](auto*, SceneObject* other, auto*, auto*) { other->destroy(); },
         {"update a", "destroy c", "update b"},
         {"update a", "update b"}},
        {"deactivate the other object",
         [](auto*, SceneObject* other, auto*, auto*) { other->set_active(false); },
         {"update a", "update b"},
         {"update a", "update b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Scene scene;
        FrameLoop loop(scene, queue_);
        SceneObject* host = scene.create("host");
        SceneObject* other = scene.create("other");
        Recorder* a = add(host, "a");
        Recorder* b = add(host, "b");
        add(other, "c");
        // Uses up the three starts, so the logs compared below hold no start lines.
        loop.frame();
        bool done = false;
        a->on_update = [&](Recorder& self) {
            // Acts once: where a survives, its next update would otherwise use b or other again
            // after they were destroyed.
            if (!done) row.act(host, other, &self, b);
            done = true;
        };
        log_.clear();
        loop.frame();
        EXPECT_EQ(log_, row.frame);
        log_.clear();
        loop.frame();
        EXPECT_EQ(log_, row.next);
        scene.destroy_all();
    }
}

TEST_F(ComponentTest, FailuresAreReportedAndTheFrameGoesOn) {
    SceneObject* o = scene_.create("o");
    add(o, "a")->on_start = [](Recorder&) { throw std::runtime_error("bad start"); };
    add(o, "b")->on_update = [](Recorder&) { throw std::out_of_range("bad update"); };
    // An int is no std::exception and has no message, so the report below is its type name alone.
    add(o, "c")->on_destroyed = [](Recorder&) { throw 1; };
    // A failed start does not hold a component back: a is still updated, and the components after
    // it get their calls.
    EXPECT_EQ(frame(), (Log{"start a", "start b", "start c", "update a", "update b", "update c"}));
    o->destroy();
    EXPECT_EQ(exceptions(), (std::vector<std::string>{"std::runtime_error: bad start",
                                                      "std::out_of_range: bad update", "int"}));
    ASSERT_EQ(console_->lines.size(), 3u);
    EXPECT_EQ(console_->lines[1].stack, "update of 'o' (dlaunch::engine::Recorder)");
    // The throw from c's destruction did not stop the object from going away: nothing is left to
    // update.
    EXPECT_EQ(frame(), Log{});
}

}  // namespace
}  // namespace dlaunch::engine
