#pragma once
// The pictures of the default launch scene, drawn by code: a dusk landscape for the splash, the
// progress bar's track and fill, the error window's board and its two buttons.
#include <memory>
#include <string>
#include <vector>

#include "engine/texture.h"

namespace dlaunch::art {

struct Picture {
    std::string file;  // the name the scene file uses
    std::shared_ptr<engine::Texture> texture;
};

// Every picture, the same pixels on every run.
std::vector<Picture> draw_launch_pictures();

}  // namespace dlaunch::art
