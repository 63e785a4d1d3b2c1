#pragma once
// The rectangle of a UI element, laid out in its parent's UiRect (the UiRect on the parent
// object; a parent object without one counts as a rectangle of size zero at its origin).
//
// Size: parent size x (anchor_max - anchor_min) + size_delta, so with coinciding anchors the
// size delta is the size, and with stretched anchors it is what is added to the anchored span.
// A root rectangle therefore has its size delta as its size; a root canvas is sized to the screen
// by its UiCanvasScaler.
//
// Position: the stored quantity is the anchored position, the position of this rectangle's pivot
// relative to its anchor reference point (the point between the anchors chosen by the pivot).
// The local position is derived from it: the pivot's position relative to the parent's pivot.
// So, as in a layout engine, a parent that changes size keeps the children's anchored positions
// and moves their local positions; setting either position keeps the other consistent. z and
// the local scale are stored as they are; the scale does not enter rect().
#include "engine/app.h"
#include "engine/component.h"
#include "engine/export.h"
#include "engine/vec.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT UiRect : public Component {
  public:
    Vec2 anchor_min{0.5f, 0.5f};
    Vec2 anchor_max{0.5f, 0.5f};
    // The rectangle's own reference point, 0..1 of its size from the lower left corner.
    Vec2 pivot{0.5f, 0.5f};
    Vec2 size_delta;
    Vec3 local_scale{1, 1, 1};

    // In this rectangle's own space, origin at the pivot: x, y = -pivot x size.
    Rect rect() const;

    Vec2 anchored_position() const { return anchored_; }
    void set_anchored_position(Vec2 p) { anchored_ = p; }
    Vec3 local_position() const;
    void set_local_position(Vec3 p);

    // The UiRect on the parent object, or null.
    UiRect* parent_rect() const;

  private:
    // Where the anchor reference point lies relative to the parent's pivot.
    Vec2 anchor_reference() const;

    Vec2 anchored_;
    float z_ = 0;
};

}  // namespace dlaunch::engine
