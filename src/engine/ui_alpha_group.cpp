/*
 * Combines group settings by walking the parent links from an object to its root at each call;
 * nothing is cached, so a changed group counts from the next call.
 */
#include "engine/ui_alpha_group.h"

#include "engine/scene_object.h"

namespace dlaunch::engine {

namespace {
template <class F>
void for_each_group(const SceneObject* o, F f) {
    for (; o; o = o->parent())
        if (const UiAlphaGroup* g = o->get_component<UiAlphaGroup>()) f(*g);
}
}  // namespace

float UiAlphaGroup::alpha_at(const SceneObject* o) {
    float a = 1;
    // Nested alphas of 0.5 and 0.5 give 0.25; a null object leaves 1.
    for_each_group(o, [&](const UiAlphaGroup& g) { a *= g.alpha; });
    return a;
}

bool UiAlphaGroup::interactable_at(const SceneObject* o) {
    bool yes = true;
    for_each_group(o, [&](const UiAlphaGroup& g) { yes = yes && g.interactable; });
    return yes;
}

bool UiAlphaGroup::raycasts_at(const SceneObject* o) {
    bool yes = true;
    for_each_group(o, [&](const UiAlphaGroup& g) { yes = yes && g.blocks_raycasts; });
    return yes;
}

}  // namespace dlaunch::engine
