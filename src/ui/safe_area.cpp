#include "ui/safe_area.h"

#include <algorithm>

#include "engine/math_util.h"

namespace dlaunch::safe_area {

namespace {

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

Layout layout(int32_t w, int32_t h, engine::Vec2 stage, engine::Vec2 ref, float max_ratio,
              bool ios) {
    Layout l;
    l.ratio = static_cast<float>(h) / static_cast<float>(w);
    if (l.ratio < wide_below) {
        l.shape = wide;
        l.match = 1;
        l.design_w = engine::round_to_int(ref.x);
        l.design_h = engine::round_to_int(ref.y);
    } else if (l.ratio > tall_above) {
        l.shape = tall;
        l.design_w = engine::round_to_int(ref.x);
        l.design_h = std::min(h - notch_reserve, engine::ceil_to_int(ref.x * max_ratio));
        l.panel_y = ios ? notch_shift_ios : notch_shift_other;
    } else {
        l.design_w = engine::round_to_int(stage.x);
        l.design_h = engine::round_to_int(stage.y);
    }
    return l;
}

Margins margins(const Layout& l, engine::Vec2 stage, float panel_height) {
    Margins m;
    if (l.shape == tall) {
        const float gap = (stage.y - panel_height) * 0.5f;
        m.xs = {gap + l.panel_y, gap - l.panel_y};
        m.v = m.xs / stage.y;
    } else if (l.shape == wide) {
        const float spare = stage.x - static_cast<float>(l.design_w);
        m.xs = {spare, 0};
        m.v = {spare / stage.x, 0};
    }
    return m;
}

}  // namespace dlaunch::safe_area
