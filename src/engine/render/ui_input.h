#pragma once
// Pointer input on the UI tree: mouse buttons and fingers, in frame pixels (UiLayout's
// coordinates). A press goes to the topmost touch target under the pointer: an active object
// with an enabled UiGraphic that is a raycast target, under no alpha group that lets raycasts
// through, and, for an image with an alpha hit threshold and a sprite, over a pixel at least
// that opaque. Its button is the UiButton on the target or on its nearest ancestor that has
// one. A button clicks (UiButton::click) when one pointer goes down and comes up on it. Main
// thread only.
#include <map>

#include "engine/ref.h"
#include "engine/scene.h"
#include "engine/ui_button.h"

namespace dlaunch::engine {

class UiInput {
  public:
    // The topmost touch target at (x, y) of a frame of width x height; null when none.
    static SceneObject* target_at(const Scene& scene, int width, int height, float x, float y);
    // The target's button; null when it has none.
    static UiButton* button_at(const Scene& scene, int width, int height, float x, float y);

    // Pointer `id` (any number that tells pointers apart) went down at (x, y).
    void press(int id, const Scene& scene, int width, int height, float x, float y);
    // Pointer `id` came up at (x, y): clicks the button it went down on, when it is the button
    // here too. Returns whether a button clicked.
    bool release(int id, const Scene& scene, int width, int height, float x, float y);

  private:
    std::map<int, Ref<UiButton>> pressed_;
};

}  // namespace dlaunch::engine
