#pragma once
// An object of a scene: a name, a parent and children, components. Made by Scene::create or
// add_child; owned by its parent (or, for a root, by the scene), which must outlive raw pointers
// to it: a pointer is valid until the object is destroyed, weak() outlives that. Main thread only.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/component.h"
#include "engine/export.h"

namespace dlaunch::engine {

class Scene;

class DLAUNCH_EXPORT SceneObject : public std::enable_shared_from_this<SceneObject> {
    struct Key {
        explicit Key() = default;
    };

  public:
    SceneObject(Key, Scene& scene, SceneObject* parent, std::string name);
    ~SceneObject();
    SceneObject(const SceneObject&) = delete;
    SceneObject& operator=(const SceneObject&) = delete;

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    // The names from the root down to this object, joined by "/".
    std::string path() const;
    Scene& scene() const { return *scene_; }

    SceneObject* parent() const { return parent_; }
    SceneObject* root();
    const SceneObject* root() const;
    size_t child_count() const { return children_.size(); }
    SceneObject* child(size_t i) const { return children_.at(i).get(); }
    // Throws std::logic_error on a destroyed object.
    SceneObject* add_child(std::string name);
    // The first live direct child of that name, or null.
    SceneObject* find_child(std::string_view name) const;
    // Follows a path of child names separated by "/" ("a/b/c"), active or not; null when a step
    // is missing or empty.
    SceneObject* transform_find(std::string_view path) const;

    bool active_self() const { return active_; }
    // Active itself and every ancestor: only then do its components start, update and step
    // their routines.
    bool active_in_hierarchy() const;
    void set_active(bool active) { active_ = active; }

    // The mark belongs to the whole tree: set on any object, it marks the root, and
    // Scene::change_scene keeps marked roots with everything below them.
    void set_survive_scene_change(bool survive = true);
    bool survives_scene_change() const;

    bool alive() const { return alive_; }
    // Destroys this object and everything below it at once: every component's destruction
    // (on_destroy; calls and routines cancelled), from this object down, then detaches it. Its
    // memory lasts until this call returns.
    void destroy();
    std::weak_ptr<SceneObject> weak() { return weak_from_this(); }

    // Adds a new T(args...); throws std::logic_error on a destroyed object. It starts in the next
    // frame's start phase.
    template <class T, class... Args>
    T* add_component(Args&&... args) {
        static_assert(std::is_base_of_v<Component, T>, "a component derives from Component");
        check_alive("add_component");
        auto c = std::make_shared<T>(std::forward<Args>(args)...);
        T* raw = c.get();
        attach(std::move(c));
        return raw;
    }
    // The first live component that is a T, or null.
    template <class T>
    T* get_component() const {
        for (const auto& c : components_)
            if (c->alive())
                if (auto* t = dynamic_cast<T*>(c.get())) return t;
        return nullptr;
    }
    template <class T>
    T* get_or_add_component() {
        if (T* t = get_component<T>()) return t;
        return add_component<T>();
    }

  private:
    friend class Scene;
    friend class Component;

    void check_alive(const char* op) const;
    void attach(std::shared_ptr<Component> c);
    void forget_component(const Component* c);
    // Live objects of this subtree, this one first, depth first.
    void collect_alive(std::vector<std::shared_ptr<SceneObject>>& out);
    // Drops components, children and parent links (after the notices, or without them when the
    // scene goes).
    void release();
    void detach();

    Scene* scene_;
    SceneObject* parent_;
    std::string name_;
    bool alive_ = true;
    bool active_ = true;
    bool survive_ = false;
    std::vector<std::shared_ptr<SceneObject>> children_;
    std::vector<std::shared_ptr<Component>> components_;
};

}  // namespace dlaunch::engine
