#pragma once
// The scene: owns the root objects, keeps the components' start, update, routine and delayed
// call lists, and runs them when the frame loop asks. Everything it calls out to may create,
// destroy or deactivate objects and components; each phase walks a snapshot and skips what has
// been destroyed (or deactivated) meanwhile. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/component.h"
#include "engine/export.h"
#include "engine/scene_object.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT Scene {
  public:
    Scene() = default;
    // Frees what is left without destruction notices; call destroy_all first to send them.
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // The process-wide scene, the one FrameLoop::shared() runs.
    static Scene& current();

    // A new root object; valid until destroyed.
    SceneObject* create(std::string name);
    // The first live object of that name, active or not, searching the roots in creation order,
    // each tree depth first; null when there is none.
    SceneObject* find(std::string_view name) const;
    size_t root_count() const { return roots_.size(); }
    SceneObject* root(size_t i) const { return roots_.at(i).get(); }

    // Destroys every root not marked to survive scene changes.
    void change_scene();
    // Destroys every root, with destruction notices (at quit).
    void destroy_all();

    // The number of the current frame (frames begun so far; 0 before the first).
    int64_t frame_index() const { return frame_; }

  private:
    friend class Component;
    friend class SceneObject;
    friend class FrameLoop;

    struct DelayedCall {
        std::weak_ptr<Component> owner;
        const Component* key;
        std::string name;
        int64_t due_ms;
        bool done = false;
    };
    struct Routine {
        std::weak_ptr<Component> owner;
        const Component* key;
        RoutineId id;
        Component::Step step;
        int64_t first_frame;
        bool done = false;
    };

    // The phases of a frame, in the order the frame loop runs them.
    void begin_frame() { ++frame_; }
    void run_starts();
    void run_updates();
    void run_routines();
    void run_delayed_calls(int64_t now_ms);

    void add_root(std::shared_ptr<SceneObject> root);
    void forget_root(const SceneObject* root);
    void track(const std::shared_ptr<Component>& c);
    void untrack(const Component* c);

    void schedule(Component& c, std::string_view name, int64_t due_ms);
    void cancel_calls(const Component* c, std::string_view name, bool all);
    bool has_calls(const Component* c, std::string_view name, bool all) const;

    RoutineId start_routine(Component& c, Component::Step step);
    // Ends the routine `id` of `c`, or all of them when id is 0.
    void stop_routines(const Component* c, RoutineId id);
    bool has_routine(const Component* c, RoutineId id) const;
    // Runs one step; false when the routine ended.
    bool step_routine(const std::shared_ptr<Routine>& r, Component& owner);
    void end_routine(const std::shared_ptr<Routine>& r);

    std::vector<std::shared_ptr<SceneObject>> roots_;
    std::vector<std::shared_ptr<Component>> components_;  // in order of addition
    std::vector<std::shared_ptr<Component>> pending_starts_;
    std::vector<std::shared_ptr<DelayedCall>> calls_;
    std::vector<std::shared_ptr<Routine>> routines_;
    RoutineId next_routine_ = 1;
    int64_t frame_ = 0;
};

}  // namespace dlaunch::engine
