/*
 * Flattens the scene into a list of rectangles in frame pixels. place starts walk at each root,
 * and walk hands a Frame down the tree in which positions and scales accumulate, alphas multiply
 * and raycasts stay off once a group turns them off. The arithmetic runs with y upwards; only the
 * stored rectangle is flipped.
 */
#include "engine/render/ui_layout.h"

#include <algorithm>
#include <cmath>

#include "engine/ui_alpha_group.h"
#include "engine/ui_canvas_scaler.h"
#include "engine/ui_rect.h"

namespace dlaunch::engine {

namespace {

// A rectangle's pivot in frame pixels with y up from the bottom, and its pixels per unit.
struct Frame {
    Vec2 pivot;
    Vec2 scale;
    float alpha;
    bool raycasts;
};

void walk(SceneObject* o, const Frame& parent, bool is_root, int width, int height,
          std::vector<UiLayout::Placed>& out) {
    if (!o->alive() || !o->active_self()) return;
    const UiRect* r = o->get_component<UiRect>();
    if (!r) return;
    const Rect local = r->rect();
    Frame f = parent;
    if (is_root) {
        float k = 1;
        if (const auto* scaler = o->get_component<UiCanvasScaler>())
            k = scaler->scale_factor(static_cast<float>(width), static_cast<float>(height));
        f.scale = Vec2{k * r->local_scale.x, k * r->local_scale.y};
        // The rectangle's centre on the frame's centre.
        const Vec2 centre{local.x + local.width / 2, local.y + local.height / 2};
        // Steps back from the frame's centre by the scaled offset: in a frame 800 wide, at scale 2
        // with the local centre at x = 50, the pivot is 400 - 100 = 300.
        f.pivot = Vec2{width / 2.0f, height / 2.0f} - f.scale * centre;
    } else {
        const Vec3 at = r->local_position();
        // The position is in the parent's units, so it takes the parent's scale and not the
        // child's own.
        f.pivot = parent.pivot + parent.scale * Vec2{at.x, at.y};
        f.scale = parent.scale * Vec2{r->local_scale.x, r->local_scale.y};
    }
    if (const auto* group = o->get_component<UiAlphaGroup>()) {
        f.alpha *= group->alpha;
        f.raycasts = f.raycasts && group->blocks_raycasts;
    }
    const float x0 = f.pivot.x + f.scale.x * local.x;
    const float x1 = f.pivot.x + f.scale.x * (local.x + local.width);
    const float y0 = f.pivot.y + f.scale.y * local.y;
    const float y1 = f.pivot.y + f.scale.y * (local.y + local.height);
    // A negative scale swaps the ends, hence min and max. With y0 = 100 and y1 = 150 in a frame
    // 600 high, the top is 600 - 150 = 450.
    const Rect px{std::min(x0, x1), static_cast<float>(height) - std::max(y0, y1),
                  std::fabs(x1 - x0), std::fabs(y1 - y0)};
    out.push_back({o, px, Vec2{std::fabs(f.scale.x), std::fabs(f.scale.y)}, f.alpha, f.raycasts});
    for (size_t i = 0; i < o->child_count(); ++i) walk(o->child(i), f, false, width, height, out);
}

}  // namespace

std::vector<UiLayout::Placed> UiLayout::place(const Scene& scene, int width, int height) {
    std::vector<Placed> out;
    for (size_t i = 0; i < scene.root_count(); ++i)
        walk(scene.root(i), Frame{{}, {1, 1}, 1, true}, true, width, height, out);
    return out;
}

}  // namespace dlaunch::engine
