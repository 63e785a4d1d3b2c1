#include "ui/eui_adapter.h"

#include <algorithm>
#include <stdexcept>

#include "config/e_ini.h"
#include "engine/math_util.h"
#include "engine/scene_object.h"
#include "engine/ui_canvas_scaler.h"
#include "runtime/e_api.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr int64_t check_interval_ms = 50;

// Ratios (height / width) that bound the regular shape. Compared as 32-bit floats: a stage of
// exactly 9:16 gives 1.7777778f, which is below the lower bound and so counts as wide.
constexpr float wide_below = 1.778f;
constexpr float tall_above = 1.88f;

// How far the panel moves down on a notched screen, in stage units.
constexpr float notch_shift_ios = -26;
constexpr float notch_shift_other = -38;
// Stage height a notched screen gives up before the design height is capped.
constexpr int32_t notch_reserve = 80;

}  // namespace

void EuiAdapter::update() {
    if (!s || !stage) return;
    if (E_api::timeNow < next_time) return;
    next_time = E_api::timeNow + check_interval_ms;

    stage_rect = stage->rect();
    const int32_t w = engine::round_to_int(stage_rect.width);
    const int32_t h = engine::round_to_int(stage_rect.height);
    if (w == _lw && h == _lh) return;
    _lw = w;
    _lh = h;
    if (onChange)
        onChange();
    else
        _update_logic();
}

void EuiAdapter::_update_logic() {
    engine::UiRect* panel = s.get();
    engine::UiRect* st = stage.get();
    if (!panel || !st) return;
    auto* scaler = st->object()->get_component<engine::UiCanvasScaler>();
    if (!scaler)
        throw std::logic_error("EuiAdapter: the stage '" + st->object()->path() +
                               "' has no UiCanvasScaler");

    const float g = static_cast<float>(_lh) / static_cast<float>(_lw);
    const engine::Vec2 ref = scaler->reference_resolution;

    if (g < wide_below) {
        scaler->match_width_or_height = 1;
        E_api::design_w = engine::round_to_int(ref.x);
        E_api::design_h = engine::round_to_int(ref.y);
        panel->set_local_position({0, 0, 0});
        liuhai_type = 2;
    } else {
        scaler->match_width_or_height = 0;
        if (g > tall_above) {
            E_api::design_w = engine::round_to_int(ref.x);
            E_api::design_h = std::min(_lh - notch_reserve, engine::ceil_to_int(ref.x * maxRatio));
            panel->set_local_position({0, E_ini::isIOS ? notch_shift_ios : notch_shift_other, 0});
            liuhai_type = 1;
        } else {
            E_api::design_w = engine::round_to_int(stage_rect.width);
            E_api::design_h = engine::round_to_int(stage_rect.height);
            panel->set_local_position({0, 0, 0});
            liuhai_type = 0;
        }
    }

    setHW(panel, static_cast<float>(E_api::design_w), static_cast<float>(E_api::design_h));

    if (liuhai_type == 1) {
        const float m = (stage_rect.height - panel->rect().height) * 0.5f;
        const float py = panel->local_position().y;
        liuhai_xs = {m + py, m - py};
        liuhai_v = liuhai_xs / stage_rect.height;
    } else if (liuhai_type == 2) {
        const float spare = stage_rect.width - static_cast<float>(E_api::design_w);
        liuhai_xs = {spare, 0};
        liuhai_v = {spare / stage_rect.width, 0};
    } else {
        liuhai_xs = {};
        liuhai_v = {};
    }

    Eutil::log2assert(E_ini::log > 0, g, engine::to_string(stage_rect), ref, "分辨率",
                      E_api::design_w, E_api::design_h, "lh", liuhai_type, liuhai_v, "safeArea",
                      engine::to_string(engine::App::safe_area()), "hw",
                      engine::App::screen_width(), engine::App::screen_height());
}

void EuiAdapter::setHW(engine::UiRect* r, float x, float y) {
    if (!r) return;
    const engine::Rect cur = r->rect();
    r->size_delta += engine::Vec2{x - cur.width, y - cur.height};
}

}  // namespace dlaunch
