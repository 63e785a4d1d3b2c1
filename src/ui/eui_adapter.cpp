/*
 * Polls the stage's size and turns a change into a new layout. update() throttles and compares,
 * then hands over to onChange or _update_logic(), which gets its numbers from safe_area and writes
 * them to the canvas scaler, E_api, the panel and the margin fields. The layout uses the size
 * update() stored, so a check has to come before any direct call to _update_logic().
 */
#include "ui/eui_adapter.h"

#include <stdexcept>

#include "config/e_ini.h"
#include "engine/math_util.h"
#include "engine/scene_object.h"
#include "engine/ui_canvas_scaler.h"
#include "runtime/e_api.h"
#include "ui/safe_area.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

constexpr int64_t check_interval_ms = 50;

}  // namespace

void EuiAdapter::update() {
    if (!s || !stage) return;
    if (E_api::timeNow < next_time) return;
    next_time = E_api::timeNow + check_interval_ms;

    stage_rect = stage->rect();
    const int32_t w = engine::round_to_int(stage_rect.width);
    const int32_t h = engine::round_to_int(stage_rect.height);
    if (w == _lw && h == _lh) return;
    // Stored before the handler runs, so a handler that throws is not called again until the size
    // changes once more.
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

    const engine::Vec2 ref = scaler->reference_resolution;
    const engine::Vec2 stage_size{stage_rect.width, stage_rect.height};
    // For a 1080x2340 stage and a reference width of 750, the ratio 2.17 counts as tall and the
    // design size is 750 x min(2260, 1575) = 750x1575.
    const safe_area::Layout l =
        safe_area::layout(_lw, _lh, stage_size, ref, maxRatio, E_ini::isIOS);

    scaler->match_width_or_height = l.match;
    E_api::design_w = l.design_w;
    E_api::design_h = l.design_h;
    panel->set_local_position({0, l.panel_y, 0});
    liuhai_type = l.shape;

    // Must precede the margins, which are computed from the panel's resulting height.
    setHW(panel, static_cast<float>(E_api::design_w), static_cast<float>(E_api::design_h));

    // The margins follow the panel as the scene sized it.
    const safe_area::Margins m = safe_area::margins(l, stage_size, panel->rect().height);
    liuhai_xs = m.xs;
    liuhai_v = m.v;

    Eutil::log2assert(E_ini::log > 0, l.ratio, engine::to_string(stage_rect), ref, "分辨率",
                      E_api::design_w, E_api::design_h, "lh", liuhai_type, liuhai_v, "safeArea",
                      engine::to_string(engine::App::safe_area()), "hw",
                      engine::App::screen_width(), engine::App::screen_height());
}

void EuiAdapter::setHW(engine::UiRect* r, float x, float y) {
    if (!r) return;
    const engine::Rect cur = r->rect();
    // Adds the difference instead of assigning the size: a rectangle 700 wide that should be 750
    // gets 50 more.
    r->size_delta += engine::Vec2{x - cur.width, y - cur.height};
}

}  // namespace dlaunch
