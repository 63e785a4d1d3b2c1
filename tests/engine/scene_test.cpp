/*
 * Covers the scene tree: lookup by name and path, components found by type, destruction with its
 * notices, and which trees outlive a scene change. Recorders attached to objects log their
 * destruction, so the tests compare order as well as effect. Objects belong to the scene and are
 * handled as raw pointers; where a test looks at one after its destruction, it takes a weak or
 * locked pointer beforehand.
 */
#include "engine/scene.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_fixture.h"

namespace dlaunch::engine {
namespace {

class SceneTest : public EngineTest {};

// Two empty components, one derived from the other, to show how lookup treats a base type.
struct Base : Component {};
struct Derived : Base {};

TEST_F(SceneTest, FindsLiveObjectsByNameAndChildPath) {
    SceneObject* a = scene_.create("a");
    SceneObject* b = a->add_child("b");
    SceneObject* c = b->add_child("c");
    SceneObject* twin = scene_.create("c");  // a later root of the same name
    c->set_active(false);
    // Destroyed at once, so neither find nor a path may return it, even with no frame run in
    // between.
    b->add_child("gone")->destroy();

    EXPECT_EQ(scene_.find("c"), c);  // first root first, depth first; inactive still found
    EXPECT_EQ(scene_.find("a"), a);
    EXPECT_EQ(scene_.find("gone"), nullptr);
    EXPECT_EQ(scene_.find("nope"), nullptr);

    struct Row {
        const char* path;
        SceneObject* want;
    } rows[] = {
        {"b", b},      {"b/c", c},      {"c", nullptr},    {"b/x", nullptr}, {"b/gone", nullptr},
        {"", nullptr}, {"b/", nullptr}, {"b//c", nullptr}, {"/b", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Paths start at the children of a and must match step by step: "c" fails because it is a
        // grandchild, and empty steps, as in "b//c", match nothing.
        EXPECT_EQ(a->transform_find(row.path), row.want);
    }
    EXPECT_EQ(c->path(), "a/b/c");
    twin->destroy();
    EXPECT_EQ(scene_.find("c"), c);
}

TEST_F(SceneTest, GetAndGetOrAddComponent) {
    SceneObject* o = scene_.create("o");
    EXPECT_EQ(o->get_component<Base>(), nullptr);
    Base* base = o->get_or_add_component<Base>();
    // The second call returns the existing component and adds none.
    EXPECT_EQ(o->get_or_add_component<Base>(), base);
    EXPECT_EQ(base->object(), o);
    // The lookup works towards the base only: a Base does not answer a request for Derived.
    EXPECT_EQ(o->get_component<Derived>(), nullptr);
    Derived* derived = o->add_component<Derived>();
    // The destroyed component must be passed over at once, so the next lookup reaches the derived
    // one.
    base->destroy();
    EXPECT_EQ(o->get_component<Base>(), derived);  // found through its base
    EXPECT_TRUE(o->alive());
}

TEST_F(SceneTest, DestroyNotifiesTheWholeTreeOnceAndFreesIt) {
    SceneObject* root = scene_.create("root");
    SceneObject* mid = root->add_child("mid");
    add(root, "root");
    Recorder* m = add(mid, "mid");
    add(mid->add_child("leaf"), "leaf");
    // A notice that reaches back into the dying tree, or destroys the tree's parent, must end
    // cleanly (ASan checks the links).
    m->on_destroyed = [root](Recorder& self) {
        // Destroys the parent while its child is still sending notices. The log below shows what
        // must follow: root is told after mid, leaf is told as well, and mid is not told again by
        // this call or the next.
        root->destroy();
        self.destroy();
        // An object being destroyed refuses new components already during its notices, so nothing
        // can be attached that would miss its own.
        EXPECT_THROW(self.object()->add_component<Base>(), std::logic_error);
    };
    // Taken before the destruction, as the raw pointers may not be used after it.
    auto weak_mid = mid->weak();
    auto weak_m = m->weak();

    mid->destroy();
    EXPECT_EQ(log_, (Log{"destroy mid", "destroy root", "destroy leaf"}));
    EXPECT_TRUE(weak_mid.expired());
    EXPECT_TRUE(weak_m.expired());
    // The test destroyed just mid; root went through the call in the notice.
    EXPECT_EQ(scene_.root_count(), 0u);
    EXPECT_EQ(scene_.find("leaf"), nullptr);
}

TEST_F(SceneTest, SceneChangeKeepsMarkedTrees) {
    SceneObject* keep = scene_.create("keep");
    SceneObject* deep = keep->add_child("deep");
    deep->set_survive_scene_change();  // marks the whole tree
    add(deep, "deep");
    add(scene_.create("drop"), "drop");
    SceneObject* unmarked = scene_.create("unmarked");
    unmarked->set_survive_scene_change();
    unmarked->set_survive_scene_change(false);
    add(unmarked, "unmarked");

    // The mark was set on the child, yet the root above it carries it too.
    EXPECT_TRUE(keep->survives_scene_change());
    scene_.change_scene();
    // Roots go in the order of their creation, and a mark taken back counts for nothing.
    EXPECT_EQ(log_, (Log{"destroy drop", "destroy unmarked"}));
    EXPECT_EQ(scene_.find("deep"), deep);
    EXPECT_EQ(scene_.root_count(), 1u);

    log_.clear();
    // Unlike a scene change, this ignores the mark.
    scene_.destroy_all();
    EXPECT_EQ(log_, (Log{"destroy deep"}));
    EXPECT_EQ(scene_.root_count(), 0u);
}

TEST_F(SceneTest, DestroyedObjectRefusesNewParts) {
    SceneObject* o = scene_.create("o");
    // The locked pointer keeps the object's memory valid, so the calls below reach a destroyed
    // object instead of freed memory.
    auto held = o->weak().lock();
    o->destroy();
    EXPECT_FALSE(held->alive());
    EXPECT_THROW(held->add_child("x"), std::logic_error);
    try {
        held->add_component<Base>();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        // The message names the refused operation and the object.
        EXPECT_STREQ(e.what(), "add_component: object 'o' is destroyed");
    }
}

}  // namespace
}  // namespace dlaunch::engine
