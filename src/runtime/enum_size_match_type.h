#pragma once
// How a UI rectangle is fitted to a target size (E_api::ui_size_adapter; remote image views).
// The values are the 32-bit numbers the game passes. `auto` is a C++ keyword, so that mode is
// spelled `auto_`.
#include <cstdint>

namespace dlaunch {

enum class enumSizeMatchType : int32_t {
    // Keeps the size it has.
    none = 0,
    // The picture's native size.
    nativeSize = 1,
    // Grown to at least the target size.
    auto_ = 2,
    // The target width, keeping the aspect ratio.
    width = 3,
    // The target height, keeping the aspect ratio.
    height = 4,
    // The target width and at least the stage's height, shifted to cover the stage.
    full = 5,
};

}  // namespace dlaunch
