#pragma once
// What every drawn UI element has: a tint, a switch that hides it without deactivating its
// object, and whether it takes touches. Data only; the renderer and the input layer read it.
#include "engine/color.h"
#include "engine/component.h"
#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT UiGraphic : public Component {
  public:
    Color color;
    // Disabled: not drawn and not hit, while the object and its children stay active.
    bool enabled = true;
    bool raycast_target = true;
};

}  // namespace dlaunch::engine
