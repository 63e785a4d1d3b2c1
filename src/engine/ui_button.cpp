/*
 * Keeps click handlers in a list and runs them when the button may be clicked.
 */
#include "engine/ui_button.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/failure.h"
#include "engine/scene_object.h"
#include "engine/ui_alpha_group.h"

namespace dlaunch::engine {

void UiButton::add_listener(Handler h) {
    handlers_.push_back(std::move(h));
}

bool UiButton::remove_listener(const Handler& h) {
    auto it = std::find(handlers_.begin(), handlers_.end(), h);
    if (it == handlers_.end()) return false;
    // Only one entry goes, so a handler added twice still runs once.
    handlers_.erase(it);
    return true;
}

void UiButton::remove_all_listeners() {
    handlers_.clear();
}

bool UiButton::can_click() const {
    const SceneObject* o = object();
    return interactable && alive() && o && o->active_in_hierarchy() &&
           UiAlphaGroup::interactable_at(o);
}

bool UiButton::click() {
    // Tested once per click: a handler that switches the button off does not stop the handlers
    // after it.
    if (!can_click()) return false;
    // Looping over handlers_ itself would break when a handler's add_listener reallocates it.
    const std::vector<Handler> snapshot = handlers_;
    for (const Handler& h : snapshot) {
        try {
            h();
        } catch (...) {
            report_current_exception("click handler of " + describe());
        }
    }
    return true;
}

}  // namespace dlaunch::engine
