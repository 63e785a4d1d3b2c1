/*
 * Works out a canvas scale from screen size and reference resolution, and sizes a root rect so
 * that rect times scale fills the screen.
 */
#include "engine/ui_canvas_scaler.h"

#include <algorithm>
#include <cmath>

#include "engine/app.h"
#include "engine/scene_object.h"
#include "engine/ui_rect.h"

namespace dlaunch::engine {

float UiCanvasScaler::scale_factor(float screen_width, float screen_height) const {
    if (scale_mode == ScaleMode::constant_pixel_size) return 1;
    const Vec2 ref = reference_resolution;
    // Zero or negative sizes have no usable logarithm or ratio, so the scale falls back to 1.
    if (screen_width <= 0 || screen_height <= 0 || ref.x <= 0 || ref.y <= 0) return 1;
    const float match = std::clamp(match_width_or_height, 0.0f, 1.0f);
    const float by_width = std::log2(screen_width / ref.x);
    const float by_height = std::log2(screen_height / ref.y);
    // Blending logarithms balances opposite ratios: twice the width and half the height at match
    // 0.5 give 2^0 = 1, where a plain average would give 1.25.
    return std::exp2(by_width + (by_height - by_width) * match);
}

float UiCanvasScaler::scale_factor() const {
    return scale_factor(static_cast<float>(App::screen_width()),
                        static_cast<float>(App::screen_height()));
}

void UiCanvasScaler::fit_to_screen() {
    if (!fit_root_to_screen) return;
    SceneObject* o = object();
    if (!o) return;
    UiRect* r = o->get_component<UiRect>();
    // A rect with a parent rect is not a root and keeps its size.
    if (!r || r->parent_rect()) return;
    const float w = static_cast<float>(App::screen_width());
    const float h = static_cast<float>(App::screen_height());
    const float k = scale_factor(w, h);
    r->size_delta = {w / k, h / k};
}

}  // namespace dlaunch::engine
