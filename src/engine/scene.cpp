/*
 * Holds the live object tree by its roots and runs the per-frame work of its components: starts,
 * updates, routines and delayed calls. A component enters through track(), waits in the pending
 * list until run_starts() finds its object active, and is updated after that; untrack() drops it
 * with its calls and routines. Each phase walks a copy of its list, so code it calls may change
 * the real lists, and flags on the entries tell the walk what to skip. Exceptions from component
 * code are reported and the phase goes on with the next entry.
 */
#include "engine/scene.h"

#include <algorithm>

#include "engine/console.h"
#include "engine/failure.h"

namespace dlaunch::engine {

namespace {
// Matches by address, so `p` is compared and never dereferenced. The erase may drop the last owner
// of the element.
template <class T>
void erase_ptr(std::vector<std::shared_ptr<T>>& v, const T* p) {
    std::erase_if(v, [p](const auto& x) { return x.get() == p; });
}

// A dead object hides its whole subtree, while an inactive one is still searched. The object
// itself is tested before its children, so a parent wins over a descendant of the same name.
SceneObject* find_in(SceneObject* o, std::string_view name) {
    if (!o->alive()) return nullptr;
    if (o->name() == name) return o;
    for (size_t i = 0; i < o->child_count(); ++i)
        if (SceneObject* hit = find_in(o->child(i), name)) return hit;
    return nullptr;
}

// Everything below `o`, dead or alive, for freeing without notices.
void collect_all(SceneObject* o, std::vector<std::shared_ptr<SceneObject>>& out) {
    out.push_back(o->shared_from_this());
    for (size_t i = 0; i < o->child_count(); ++i) collect_all(o->child(i), out);
}
}  // namespace

Scene::~Scene() {
    // The flat list owns every object until the destructor returns, so none is freed while the
    // loops below still walk the tree.
    std::vector<std::shared_ptr<SceneObject>> all;
    for (const auto& r : roots_) collect_all(r.get(), all);
    // Everything is marked dead before the first release(), so no release() sees a part of the
    // tree that still claims to be alive.
    for (const auto& o : all) {
        o->alive_ = false;
        for (const auto& c : o->components_) c->alive_ = false;
    }
    for (const auto& o : all) o->release();
    calls_.clear();
    routines_.clear();
    pending_starts_.clear();
    components_.clear();
    roots_.clear();
}

Scene& Scene::current() {
    static Scene scene;
    return scene;
}

// The scene keeps the owning pointer in roots_; the caller gets a plain one that must not be kept
// past the object's destruction.
SceneObject* Scene::create(std::string name) {
    auto o = std::make_shared<SceneObject>(SceneObject::Key{}, *this, nullptr, std::move(name));
    roots_.push_back(o);
    return o.get();
}

SceneObject* Scene::find(std::string_view name) const {
    for (const auto& r : roots_)
        if (SceneObject* hit = find_in(r.get(), name)) return hit;
    return nullptr;
}

void Scene::change_scene() {
    // Walks a copy because destroying a root may change roots_ through forget_root(). Roots
    // created meanwhile are not in the copy and stay.
    const auto roots = roots_;
    for (const auto& r : roots)
        if (!r->survive_) r->destroy();
}

void Scene::destroy_all() {
    const auto roots = roots_;
    for (const auto& r : roots) r->destroy();
}

void Scene::forget_root(const SceneObject* root) {
    erase_ptr(roots_, root);
}

// The component joins both lists at once, but run_updates() passes over it until run_starts() has
// set started_.
void Scene::track(const std::shared_ptr<Component>& c) {
    components_.push_back(c);
    pending_starts_.push_back(c);
}

// Uses `c` only as a key to compare, since the first erase may already drop the last owner. A
// phase in progress may still hold the component in its copy and relies on alive_ to skip it.
void Scene::untrack(const Component* c) {
    erase_ptr(components_, c);
    erase_ptr(pending_starts_, c);
    cancel_calls(c, {}, true);
    stop_routines(c, 0);
}

void Scene::run_starts() {
    std::vector<std::shared_ptr<Component>> batch;
    // The swap leaves the pending list empty, so components added by a start() gather there and
    // wait for the next call instead of extending this loop.
    batch.swap(pending_starts_);
    for (const auto& c : batch) {
        if (!c->alive_) continue;
        if (!c->object_->active_in_hierarchy()) {
            pending_starts_.push_back(c);  // starts once its object is active
            continue;
        }
        // Set before the call, so a start() that throws is not tried again and the component still
        // gets its updates.
        c->started_ = true;
        try {
            c->start();
        } catch (...) {
            report_current_exception("start of " + c->describe());
        }
    }
}

void Scene::run_updates() {
    const auto batch = components_;
    for (const auto& c : batch) {
        if (!c->alive_ || !c->started_ || !c->object_->active_in_hierarchy()) continue;
        try {
            c->update();
        } catch (...) {
            report_current_exception("update of " + c->describe());
        }
    }
}

// The weak owner keeps a waiting call from prolonging the component's life; the raw pointer beside
// it is the key that cancel_calls() and has_calls() compare.
void Scene::schedule(Component& c, std::string_view name, int64_t due_ms) {
    calls_.push_back(std::make_shared<DelayedCall>(
        DelayedCall{c.weak_from_this(), &c, std::string(name), due_ms}));
}

void Scene::cancel_calls(const Component* c, std::string_view name, bool all) {
    std::erase_if(calls_, [&](const auto& d) {
        if (d->key != c || (!all && d->name != name)) return false;
        d->done = true;  // a snapshot of the running phase may still hold it
        return true;
    });
}

bool Scene::has_calls(const Component* c, std::string_view name, bool all) const {
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const auto& d) { return d->key == c && (all || d->name == name); });
}

// Runs the calls due by `now_ms`, earliest first, and those due at the same time in the order
// scheduled. With now 500 and calls A at 300, B at 100, C at 300 and D at 700, the order is B, A,
// C, and D stays. An inactive object does not hold its calls back.
void Scene::run_delayed_calls(int64_t now_ms) {
    std::vector<std::shared_ptr<DelayedCall>> due;
    for (const auto& d : calls_)
        if (d->due_ms <= now_ms) due.push_back(d);
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->due_ms < b->due_ms; });
    for (const auto& d : due) {
        if (d->done) continue;
        // The entry is retired before its method runs, so a method that schedules itself again
        // adds a new entry that this erase cannot remove. The new one waits for the next run even
        // if it is already due.
        d->done = true;
        erase_ptr(calls_, d.get());
        const auto owner = d->owner.lock();
        if (!owner || !owner->alive_) continue;
        // The name is looked up only now, so the method registered at this moment runs, and a name
        // without a method is dropped silently.
        const auto it = owner->methods_.find(d->name);
        if (it == owner->methods_.end()) continue;
        const Component::Method method = it->second;  // the call may replace its own entry
        try {
            method();
        } catch (...) {
            report_current_exception("delayed call '" + d->name + "' of " + owner->describe());
        }
    }
}

// Takes the first step at once, inside this call, so the routine may have ended by the time its id
// is returned. The next step is due from frame_ + 1: a routine started in frame 5 before
// run_routines() is not stepped twice in frame 5.
RoutineId Scene::start_routine(Component& c, Component::Step step) {
    auto r = std::make_shared<Routine>(
        Routine{c.weak_from_this(), &c, next_routine_++, std::move(step), frame_ + 1});
    // Listed before its first step, so that step can already stop it through stop_routines().
    routines_.push_back(r);
    step_routine(r, c);
    return r->id;
}

// `finished` starts as true, so a step that throws ends its routine. `r` must refer to a pointer
// held outside routines_, because the step may erase the entry there.
bool Scene::step_routine(const std::shared_ptr<Routine>& r, Component& owner) {
    bool finished = true;
    try {
        finished = r->step();
    } catch (...) {
        report_current_exception("routine " + std::to_string(r->id) + " of " + owner.describe());
    }
    if (finished) end_routine(r);
    return !finished;
}

void Scene::end_routine(const std::shared_ptr<Routine>& r) {
    if (r->done) return;
    r->done = true;
    erase_ptr(routines_, r.get());
}

// Ids start at 1, which leaves 0 free to mean all routines of `c`. The done flag stops a copy held
// by run_routines() from being stepped later in the same pass.
void Scene::stop_routines(const Component* c, RoutineId id) {
    std::erase_if(routines_, [&](const auto& r) {
        if (r->key != c || (id != 0 && r->id != id)) return false;
        r->done = true;
        return true;
    });
}

bool Scene::has_routine(const Component* c, RoutineId id) const {
    return std::any_of(routines_.begin(), routines_.end(),
                       [&](const auto& r) { return r->key == c && r->id == id; });
}

void Scene::run_routines() {
    const auto batch = routines_;
    for (const auto& r : batch) {
        if (r->done || r->first_frame > frame_) continue;
        const auto owner = r->owner.lock();
        if (!owner || !owner->alive_) {
            end_routine(r);
            continue;
        }
        // A routine of an inactive object is paused, not ended: it stays listed and goes on once
        // the object is active again.
        if (!owner->object_->active_in_hierarchy()) continue;
        step_routine(r, *owner);
    }
}

}  // namespace dlaunch::engine
