/*
 * Passes a component's delayed calls and routines on to its scene and takes the component apart in
 * a fixed order. destroy runs teardown while the object is still set, has the object forget the
 * component, and lets release cut the last link. The calls that reach the scene check alive_
 * first, because scene() dereferences object_ unchecked.
 */
#include "engine/component.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "engine/clock.h"
#include "engine/console.h"
#include "engine/failure.h"
#include "engine/scene.h"
#include "engine/scene_object.h"

namespace dlaunch::engine {

Scene& Component::scene() const {
    return object_->scene();
}

std::string Component::describe() const {
    const std::string where = object_ ? "'" + object_->path() + "'" : std::string("(detached)");
    return where + " (" + type_name(typeid(*this)) + ")";
}

void Component::destroy() {
    if (!alive_) return;
    // Both locals keep ownership until the end: on_destroy or forget_component may drop the last
    // other reference, and release() still needs this component.
    auto keep = shared_from_this();
    auto obj = object_->shared_from_this();
    teardown();
    obj->forget_component(this);
    release();
}

void Component::teardown() {
    if (!alive_) return;
    // Cleared before on_destroy, so a destroy() from inside it returns at once and new calls or
    // routines are refused.
    alive_ = false;
    scene().untrack(this);
    try {
        on_destroy();
    } catch (...) {
        // The failure stops here, so destroy() still goes on to detach and release the component.
        report_current_exception("on_destroy of " + describe());
    }
}

void Component::release() {
    object_ = nullptr;
    methods_.clear();
}

void Component::register_method(std::string name, Method method) {
    methods_[std::move(name)] = std::move(method);
}

bool Component::invoke(std::string_view name, double delay_seconds) {
    if (!alive_) return false;
    if (methods_.find(name) == methods_.end()) {
        Console::error("invoke: no method '" + std::string(name) + "' registered on " + describe());
        return false;
    }
    // Bounded so that the sum stays far inside 64 bits; NaN counts as 0 too.
    const double delay = std::clamp(std::isnan(delay_seconds) ? 0.0 : delay_seconds, 0.0, 1e12);
    // Rounded to the nearest millisecond: 0.0006 s becomes 1 ms and 0.0004 s becomes 0.
    scene().schedule(*this, name, clock().local_ms() + std::llround(delay * 1000.0));
    return true;
}

void Component::cancel_invoke(std::string_view name) {
    if (alive_) scene().cancel_calls(this, name, false);
}

void Component::cancel_invoke() {
    if (alive_) scene().cancel_calls(this, {}, true);
}

bool Component::is_invoking(std::string_view name) const {
    return alive_ && scene().has_calls(this, name, false);
}

bool Component::is_invoking() const {
    return alive_ && scene().has_calls(this, {}, true);
}

RoutineId Component::start_routine(Step step) {
    if (!alive_ || !step) return 0;
    return scene().start_routine(*this, std::move(step));
}

void Component::stop_routine(RoutineId id) {
    // Id 0 must not get through: stop_all_routines passes 0 to stop them all, so stopping "no
    // routine" would stop every one.
    if (alive_ && id != 0) scene().stop_routines(this, id);
}

void Component::stop_all_routines() {
    if (alive_) scene().stop_routines(this, 0);
}

bool Component::routine_running(RoutineId id) const {
    return alive_ && id != 0 && scene().has_routine(this, id);
}

}  // namespace dlaunch::engine
