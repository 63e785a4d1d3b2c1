#pragma once
// A named picture drawn by UI images: a texture and the name it was loaded under. Shared between
// the images that show it.
#include <memory>
#include <string>

namespace dlaunch::engine {

class Texture;

struct Sprite {
    std::string name;
    std::shared_ptr<Texture> texture;
};

}  // namespace dlaunch::engine
