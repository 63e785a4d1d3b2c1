#pragma once
// An image that draws a texture directly, through a rectangle of its texture coordinates.
// Data only.
#include <memory>

#include "engine/app.h"
#include "engine/export.h"
#include "engine/ui_graphic.h"

namespace dlaunch::engine {

class Texture;

class DLAUNCH_EXPORT UiRawImage : public UiGraphic {
  public:
    // Null: draws nothing but the tint.
    std::shared_ptr<Texture> texture;
    // The part of the texture drawn, in texture coordinates 0..1 (the whole texture unless set).
    Rect uv_rect{0, 0, 1, 1};
};

}  // namespace dlaunch::engine
