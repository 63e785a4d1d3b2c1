#pragma once
// EuiAdapter: the safe-area adapter. Watches the stage's size and, when it changes, sorts the
// screen by its height-to-width ratio into regular, tall (notched) or wide, sets the stage's
// canvas matching, publishes the design size as E_api::design_w / design_h, sizes and shifts the
// content panel, and records the margins left around it. One adapter lives for the whole
// process, published as E_api::uiAdapter; the frame host calls update() every frame. Main thread
// only.
#include <cstdint>

#include "engine/app.h"
#include "engine/export.h"
#include "engine/ref.h"
#include "engine/ui_rect.h"
#include "engine/vec.h"
#include "util/callbacks.h"

namespace dlaunch {

class DLAUNCH_EXPORT EuiAdapter {
  public:
    // The content panel sized to the design size. Weak: a destroyed panel stops the adapter.
    engine::Ref<engine::UiRect> s;
    // The stage; its object carries the UiCanvasScaler.
    engine::Ref<engine::UiRect> stage;

  private:
    // The stage's rounded width and height at the last check.
    int32_t _lw = 0;
    int32_t _lh = 0;

  public:
    // Frame-clock time (ms) before which update() does nothing.
    int64_t next_time = -1;
    // When set, called on a size change in place of the built-in layout; it may call
    // _update_logic itself. Its failures reach update()'s caller.
    Action onChange;
    // 0 regular, 1 tall, 2 wide.
    int32_t liuhai_type = 0;
    // The two margins as fractions of the stage size, and in stage units. Tall: the gaps below
    // and above the panel (fractions of the stage height); wide: the spare width, then 0.
    engine::Vec2 liuhai_v;
    engine::Vec2 liuhai_xs;
    // The tallest design height on a tall screen, as a multiple of the reference width.
    float maxRatio = 2.1f;
    // The stage's rectangle at the last check.
    engine::Rect stage_rect;

    // At most once every 50 ms of E_api::timeNow: reads the stage's rectangle and, when its
    // rounded size differs from the last one, runs onChange or else _update_logic(). Does
    // nothing without a panel or a stage.
    void update();
    // Recomputes the layout from the last checked size. Does nothing without a panel or a stage;
    // throws std::logic_error when the stage's object has no UiCanvasScaler.
    void _update_logic();
    // Resizes r so that its rectangle becomes x wide and y high, through its size delta; nothing
    // for a null r.
    static void setHW(engine::UiRect* r, float x, float y);
};

}  // namespace dlaunch
