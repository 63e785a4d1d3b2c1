#pragma once
// A behaviour attached to a scene object. The engine calls start() once, in the first frame after
// the component was added in which its object is active; then update() every frame while the
// object is active; and on_destroy() once when the component or its object is destroyed (also
// when it never started). Failures thrown by these calls are caught and written to the console's
// exception channel. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/delegate.h"
#include "engine/export.h"

namespace dlaunch::engine {

class Scene;
class SceneObject;

// Names one routine of a component; 0 is no routine.
using RoutineId = uint64_t;

class DLAUNCH_EXPORT Component : public std::enable_shared_from_this<Component> {
  public:
    using Method = Delegate<void()>;
    // One step of a routine; returns true when the routine is done.
    using Step = Delegate<bool()>;

    Component() = default;
    virtual ~Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // The object this component is on; null before it is added and once its destruction has
    // finished (still set during on_destroy).
    SceneObject* object() const { return object_; }
    // Added and not destroyed.
    bool alive() const { return alive_; }
    bool started() const { return started_; }

    // Destroys this component at once: cancels its delayed calls and routines, calls on_destroy,
    // detaches it from its object. Its memory lasts until this call returns (and while the frame
    // loop is calling into it), then goes unless held through weak().
    void destroy();
    std::weak_ptr<Component> weak() { return weak_from_this(); }

    // "'path' (type)", for messages.
    std::string describe() const;

    // Registers a method for delayed calls by name; an existing name is replaced.
    void register_method(std::string name, Method method);
    // Calls the method `name` once, in the delayed-call phase of the first frame stamped at or
    // after now + delay (engine clock, ms; a negative delay counts as 0). A pending call fires
    // even while the object is inactive. An unregistered name writes a console error and returns
    // false; a destroyed component returns false.
    bool invoke(std::string_view name, double delay_seconds);
    // Cancels this component's pending calls of `name` / of every name.
    void cancel_invoke(std::string_view name);
    void cancel_invoke();
    bool is_invoking(std::string_view name) const;
    bool is_invoking() const;

    // Starts a frame-stepped routine. The first step runs inside this call; then one step per
    // frame, from the next frame on, while the object is active (paused while it is not), until a
    // step returns true, the routine is stopped or the component is destroyed. A step that throws
    // is reported on the console's exception channel and ends its routine. Returns the routine's
    // id, or 0 (running nothing) on a destroyed component.
    RoutineId start_routine(Step step);
    void stop_routine(RoutineId id);
    void stop_all_routines();
    bool routine_running(RoutineId id) const;

  protected:
    virtual void start() {}
    virtual void update() {}
    virtual void on_destroy() {}

  private:
    friend class Scene;
    friend class SceneObject;

    // Marks it dead, drops its calls and routines, calls on_destroy.
    void teardown();
    // Forgets its object and methods (after teardown).
    void release();
    Scene& scene() const;

    SceneObject* object_ = nullptr;
    bool alive_ = false;
    bool started_ = false;
    std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace dlaunch::engine
