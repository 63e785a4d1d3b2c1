#pragma once
// Where the UI tree lies on a frame: every active object with a UiRect, in drawing order (roots
// in creation order, each tree parent first, children in order), with its rectangle in frame
// pixels. A root's rectangle is centred on the frame and scaled by the factor its UiCanvasScaler
// gives for the frame's size (1 without one); a child lies at its local position, scaled by its
// parent's scale times its own local scale. An object without a UiRect is not UI and hides its
// subtree. Main thread only.
#include <vector>

#include "engine/app.h"
#include "engine/scene.h"
#include "engine/vec.h"

namespace dlaunch::engine {

class UiLayout {
  public:
    struct Placed {
        SceneObject* object;
        // Frame pixels, x to the right and y down from the top left corner.
        Rect rect;
        // Frame pixels per UI unit on each axis, at least 0 (a mirrored scale draws unmirrored).
        Vec2 scale;
        // The product of the alphas of the alpha groups on the object and above it.
        float alpha;
        // False when an alpha group on the object or above lets raycasts through.
        bool raycasts;
    };

    static std::vector<Placed> place(const Scene& scene, int width, int height);
};

}  // namespace dlaunch::engine
