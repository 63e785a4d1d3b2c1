/*
 * Derives a rectangle's size and position on request by walking up the chain of parent rectangles,
 * so nothing is cached and a resized parent shows in the next call.
 */
#include "engine/ui_rect.h"

#include "engine/scene_object.h"

namespace dlaunch::engine {

UiRect* UiRect::parent_rect() const {
    const SceneObject* o = object();
    if (!o || !o->parent()) return nullptr;
    return o->parent()->get_component<UiRect>();
}

Rect UiRect::rect() const {
    Vec2 parent_size;
    if (const UiRect* p = parent_rect()) {
        const Rect pr = p->rect();
        parent_size = {pr.width, pr.height};
    }
    // With a parent 200 wide, anchors at 0 and 1 and a size delta of -20, the width is 200 * 1 -
    // 20 = 180.
    const Vec2 size = parent_size * (anchor_max - anchor_min) + size_delta;
    return Rect{-pivot.x * size.x, -pivot.y * size.y, size.x, size.y};
}

Vec2 UiRect::anchor_reference() const {
    const UiRect* p = parent_rect();
    if (!p) return {};
    const Rect pr = p->rect();
    const Vec2 corner{pr.x, pr.y};
    return corner + Vec2{pr.width, pr.height} * lerp(anchor_min, anchor_max, pivot);
}

Vec3 UiRect::local_position() const {
    const Vec2 xy = anchored_ + anchor_reference();
    return {xy.x, xy.y, z_};
}

void UiRect::set_local_position(Vec3 p) {
    anchored_ = Vec2{p.x, p.y} - anchor_reference();
    z_ = p.z;
}

}  // namespace dlaunch::engine
