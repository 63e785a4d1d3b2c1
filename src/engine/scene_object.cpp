/*
 * Keeps a tree of named objects in which shared pointers own children and components downward and
 * plain pointers lead back up to the parent. Questions about the whole line of ancestors (path,
 * root, activity, the survive mark) climb the parent links, while lookups by name descend through
 * live children. Destruction runs in fixed stages: collect the live subtree, mark it dead, tear
 * its components down, unhook it from its parent or the scene, then drop the links inside it.
 */
#include "engine/scene_object.h"

#include <algorithm>

#include "engine/scene.h"

namespace dlaunch::engine {

SceneObject::SceneObject(Key, Scene& scene, SceneObject* parent, std::string name)
    : scene_(&scene), parent_(parent), name_(std::move(name)) {}

SceneObject::~SceneObject() = default;

std::string SceneObject::path() const {
    // Sized first and filled from the end, so a deep object costs one pass, not one per level.
    size_t size = name_.size();
    // Each ancestor adds its name and one slash: "c" below "b" below "a" gives 1 + 2 + 2 = 5, for
    // "a/b/c".
    for (const SceneObject* o = parent_; o; o = o->parent_) size += o->name_.size() + 1;
    std::string p(size, '/');
    size_t end = size;
    for (const SceneObject* o = this; o; o = o->parent_) {
        end -= o->name_.size();
        o->name_.copy(p.data() + end, o->name_.size());
        // The root's name lands at 0, where another decrement would wrap the unsigned index.
        if (end > 0) --end;  // the slash before it stays
    }
    return p;
}

SceneObject* SceneObject::root() {
    SceneObject* o = this;
    while (o->parent_) o = o->parent_;
    return o;
}

const SceneObject* SceneObject::root() const {
    const SceneObject* o = this;
    while (o->parent_) o = o->parent_;
    return o;
}

void SceneObject::check_alive(const char* op) const {
    if (!alive_) throw std::logic_error(std::string(op) + ": object '" + name_ + "' is destroyed");
}

SceneObject* SceneObject::add_child(std::string name) {
    check_alive("add_child");
    auto child = std::make_shared<SceneObject>(Key{}, *scene_, this, std::move(name));
    children_.push_back(child);
    return child.get();
}

SceneObject* SceneObject::find_child(std::string_view name) const {
    for (const auto& c : children_)
        if (c->alive_ && c->name_ == name) return c.get();
    return nullptr;
}

SceneObject* SceneObject::transform_find(std::string_view path) const {
    const SceneObject* at = this;
    for (;;) {
        const size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        // Catches "", "/a", "a//b" and the end of "a/", so a trailing slash does not name "a"
        // itself.
        if (step.empty()) return nullptr;
        SceneObject* found = at->find_child(step);
        if (!found || slash == std::string_view::npos) return found;
        at = found;
        path.remove_prefix(slash + 1);
    }
}

bool SceneObject::active_in_hierarchy() const {
    for (const SceneObject* o = this; o; o = o->parent_)
        if (!o->active_) return false;
    return true;
}

void SceneObject::set_survive_scene_change(bool survive) {
    root()->survive_ = survive;
}

bool SceneObject::survives_scene_change() const {
    return root()->survive_;
}

void SceneObject::attach(std::shared_ptr<Component> c) {
    // The back link and the live flag are set before the scene learns of the component.
    c->object_ = this;
    c->alive_ = true;
    components_.push_back(c);
    scene_->track(c);
}

void SceneObject::forget_component(const Component* c) {
    std::erase_if(components_, [c](const auto& p) { return p.get() == c; });
}

void SceneObject::collect_alive(std::vector<std::shared_ptr<SceneObject>>& out) {
    // A dead object ends the descent, so nothing below it is collected either.
    if (!alive_) return;
    out.push_back(shared_from_this());
    for (const auto& c : children_) c->collect_alive(out);
}

void SceneObject::destroy() {
    if (!alive_) return;
    // Holds this object past detach(), which erases the owning pointer in the parent's list.
    auto keep = shared_from_this();
    std::vector<std::shared_ptr<SceneObject>> doomed;
    collect_alive(doomed);
    // All of the tree is dead before the first notice, so no notice can reach a live part of it.
    for (const auto& o : doomed) o->alive_ = false;
    for (const auto& o : doomed) {
        // Iterates over a copy, because forget_component() erases from components_ and would
        // invalidate a loop over the list itself.
        const auto components = o->components_;
        for (const auto& c : components) c->teardown();
    }
    detach();
    for (const auto& o : doomed) o->release();
}

void SceneObject::detach() {
    if (parent_) {
        std::erase_if(parent_->children_, [this](const auto& p) { return p.get() == this; });
        parent_ = nullptr;
    } else {
        scene_->forget_root(this);
    }
}

void SceneObject::release() {
    for (const auto& c : components_) c->release();
    components_.clear();
    // A parent destroyed during its children's notices leaves them no dangling parent link.
    for (const auto& c : children_) c->parent_ = nullptr;
    children_.clear();
    parent_ = nullptr;
}

}  // namespace dlaunch::engine
