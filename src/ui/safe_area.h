#pragma once
// The safe-area arithmetic of the adapter, apart from any scene: the shape of a stage by its
// height-to-width ratio, the design size and panel position that shape calls for, and the
// margins left around the panel.
#include <cstdint>

#include "engine/vec.h"

namespace dlaunch::safe_area {

// The adapter's liuhai_type values.
constexpr int32_t regular = 0;
constexpr int32_t tall = 1;
constexpr int32_t wide = 2;

struct Layout {
    float ratio = 0;  // height / width of the rounded stage size
    int32_t shape = regular;
    float match = 0;  // the canvas scaler's match_width_or_height
    int32_t design_w = 0;
    int32_t design_h = 0;
    float panel_y = 0;  // the panel's local y; x and z are 0
};

// w and h are the stage's rounded size, stage its exact size, ref the scaler's reference
// resolution; max_ratio caps the design height on a tall stage as a multiple of ref.x.
Layout layout(int32_t w, int32_t h, engine::Vec2 stage, engine::Vec2 ref, float max_ratio,
              bool ios);

struct Margins {
    engine::Vec2 xs;  // in stage units
    engine::Vec2 v;   // as fractions of the stage size
};

// Tall: the gaps below and above a panel of panel_height at l.panel_y; wide: the spare width,
// then 0; regular: none.
Margins margins(const Layout& l, engine::Vec2 stage, float panel_height);

}  // namespace dlaunch::safe_area
