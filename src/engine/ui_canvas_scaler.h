#pragma once
// Scales a root canvas to the screen. While its object is active it sizes the UiRect on the same
// object, when that object has no UiRect parent, to the screen in canvas units: the screen size
// divided by scale_factor(). So the canvas's rectangle follows the screen's shape, and layout
// code reads that shape from it. Main thread only.
#include "engine/component.h"
#include "engine/export.h"
#include "engine/vec.h"

namespace dlaunch::engine {

enum class ScaleMode {
    // One canvas unit is one screen pixel.
    constant_pixel_size,
    // The canvas keeps the reference resolution's width, its height, or a blend (match).
    scale_with_screen_size,
};

class DLAUNCH_EXPORT UiCanvasScaler : public Component {
  public:
    ScaleMode scale_mode = ScaleMode::scale_with_screen_size;
    Vec2 reference_resolution{720, 1280};
    // 0 scales by width, 1 by height; between, a blend in logarithmic space. Clamped to 0..1
    // when used.
    float match_width_or_height = 0;
    // False leaves the canvas's UiRect alone (tests and hosts that size it by hand).
    bool fit_root_to_screen = true;

    // Screen pixels per canvas unit for a screen of that size; 1 for constant pixel size or when
    // a size is not positive.
    float scale_factor(float screen_width, float screen_height) const;
    // The same for the application's screen.
    float scale_factor() const;
    // Sizes the canvas's rectangle now (see above); does nothing when it is not a root canvas or
    // fit_root_to_screen is false.
    void fit_to_screen();

  protected:
    void start() override { fit_to_screen(); }
    void update() override { fit_to_screen(); }
};

}  // namespace dlaunch::engine
