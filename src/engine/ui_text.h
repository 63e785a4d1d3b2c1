#pragma once
// A text label. Data only: the renderer lays the text out inside the object's UiRect.
#include <cstdint>
#include <string>

#include "engine/export.h"
#include "engine/ui_graphic.h"

namespace dlaunch::engine {

enum class TextAlign {
    upper_left,
    upper_center,
    upper_right,
    middle_left,
    middle_center,
    middle_right,
    lower_left,
    lower_center,
    lower_right,
};

class DLAUNCH_EXPORT UiText : public UiGraphic {
  public:
    // UTF-8.
    std::string text;
    int32_t font_size = 24;
    TextAlign alignment = TextAlign::middle_center;
};

}  // namespace dlaunch::engine
