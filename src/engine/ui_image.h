#pragma once
// An image that draws a sprite, whole or partly filled (a progress bar). Data only.
#include <memory>

#include "engine/export.h"
#include "engine/sprite.h"
#include "engine/ui_graphic.h"

namespace dlaunch::engine {

enum class ImageType { simple, sliced, tiled, filled };

// How a filled image grows as fill_amount goes from 0 to 1.
enum class FillMethod { horizontal, vertical, radial90, radial180, radial360 };

class DLAUNCH_EXPORT UiImage : public UiGraphic {
  public:
    // Null: draws a plain rectangle of `color`.
    std::shared_ptr<Sprite> sprite;
    ImageType type = ImageType::simple;
    FillMethod fill_method = FillMethod::horizontal;
    // The drawn share of a filled image, 0..1; the renderer clamps other values.
    float fill_amount = 1;
    // Touches on pixels whose alpha is below this pass through the image; 0 takes every touch
    // inside the rectangle.
    float alpha_hit_threshold = 0;
};

}  // namespace dlaunch::engine
