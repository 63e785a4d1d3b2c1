// E_api's layout helpers, which fit UI rectangles to the design size, and setHitAlpha.
// Reaches upward to ui/'s EuiAdapter (E_api::uiAdapter) for the full-screen mode.
#include <algorithm>

#include "engine/math_util.h"
#include "engine/scene_object.h"
#include "engine/ui_image.h"
#include "engine/ui_rect.h"
#include "runtime/e_api.h"
#include "runtime/enum_size_match_type.h"
#include "ui/eui_adapter.h"

namespace dlaunch {

void E_api::setHitAlpha(engine::SceneObject* g) {
    if (!g) return;
    if (auto* img = g->get_component<engine::UiImage>()) img->alpha_hit_threshold = 0.01f;
}

void E_api::ui_fullScreen(engine::SceneObject* tr) {
    if (!tr) return;
    if (auto* rt = tr->get_component<engine::UiRect>())
        rt->size_delta = {static_cast<float>(design_w), static_cast<float>(design_h)};
}

bool E_api::ui_fullScreen_match(engine::SceneObject* tr) {
    return ui_fullScreen_match2(tr, static_cast<int32_t>(enumSizeMatchType::auto_));
}

bool E_api::ui_fullScreen_match2(engine::SceneObject* tr, int32_t t) {
    if (!tr) return false;
    auto* rt = tr->get_component<engine::UiRect>();
    if (!rt) return false;
    return ui_size_adapter(rt, t, design_w, design_h);
}

bool E_api::ui_size_adapter(engine::UiRect* rt, int32_t t, int32_t setw, int32_t seth) {
    if (!rt || t <= static_cast<int32_t>(enumSizeMatchType::nativeSize)) return false;
    const float w = rt->size_delta.x;
    const float h = rt->size_delta.y;
    const float fw = static_cast<float>(setw);
    const float fh = static_cast<float>(seth);

    switch (static_cast<enumSizeMatchType>(t)) {
        case enumSizeMatchType::auto_:
            rt->size_delta = {std::max(w, fw), std::max(h, fh)};
            break;
        case enumSizeMatchType::width: {
            const float k = w / fw;
            if (k > 0) rt->size_delta = {fw, static_cast<float>(engine::round_to_int(h / k))};
            break;
        }
        case enumSizeMatchType::height: {
            const float k = h / fh;
            if (k > 0) rt->size_delta = {static_cast<float>(engine::round_to_int(w / k)), fh};
            break;
        }
        case enumSizeMatchType::full: {
            // Without an adapter (or its rectangles) there is no shift to undo and no stage to
            // cover; the rectangle keeps its own position and height.
            float stage_h = h;
            if (EuiAdapter* a = uiAdapter.get()) {
                if (a->s) rt->set_anchored_position(-a->s->anchored_position());
                if (a->stage) stage_h = a->stage->rect().height;
            }
            rt->size_delta = {fw, std::max(h, stage_h)};
            break;
        }
        default:  // 6 and above
            rt->size_delta = {fw, fh};
            break;
    }
    return true;
}

}  // namespace dlaunch
