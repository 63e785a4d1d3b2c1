#pragma once
// Fades and switches off the touch handling of an object and everything below it. Groups on
// nested objects combine: alphas multiply, and any group that is not interactable (or does not
// block raycasts) switches that off for the whole subtree.
#include "engine/component.h"
#include "engine/export.h"

namespace dlaunch::engine {

class SceneObject;

class DLAUNCH_EXPORT UiAlphaGroup : public Component {
  public:
    float alpha = 1;
    bool interactable = true;
    bool blocks_raycasts = true;

    // The product of the alphas of the live groups on `o` and its ancestors (1 without any).
    static float alpha_at(const SceneObject* o);
    // False when a live group on `o` or an ancestor is not interactable.
    static bool interactable_at(const SceneObject* o);
    // False when a live group on `o` or an ancestor does not block raycasts.
    static bool raycasts_at(const SceneObject* o);
};

}  // namespace dlaunch::engine
