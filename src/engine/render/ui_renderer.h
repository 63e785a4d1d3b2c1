#pragma once
// Draws the UI tree into an RGBA frame in memory, so frames render off screen and tests read
// pixels without a display. Drawn, in UiLayout's order: the enabled UiImage, UiRawImage and
// UiText graphics of active objects, tinted by their colour and faded by the alpha groups above
// them. An image without a sprite is a rectangle of its colour; a filled image draws the share
// fill_amount of itself (horizontal from the left, vertical from the bottom, radial ones
// clockwise); a raw image draws its uv_rect of its texture, or its colour without one; a
// destroyed texture draws nothing. Sliced and tiled images draw stretched like simple ones.
// Texts wrap at their rectangle's width and may overflow its height. Main thread only.
#include <string>

#include "engine/color.h"
#include "engine/render/font.h"
#include "engine/scene.h"
#include "engine/texture.h"

namespace dlaunch::engine {

class UiRenderer {
  public:
    // Opens the font of every text; throws as Font does.
    explicit UiRenderer(const std::string& font_file = Font::default_file);

    // What the frame shows where nothing is drawn.
    Color clear_color{0, 0, 0, 1};

    // Clears `frame` and draws `scene` into it at the frame's size (nothing on a destroyed one).
    void draw(const Scene& scene, Texture& frame);

  private:
    Font font_;
};

}  // namespace dlaunch::engine
