#pragma once
// Encodes textures into image files. Main thread only, like textures.
#include <cstdint>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

class Texture;

class DLAUNCH_EXPORT ImageConversion {
  public:
    // The texture as a PNG file with its alpha. Throws std::invalid_argument for a destroyed
    // texture.
    static std::vector<uint8_t> encode_to_png(const Texture& t);
};

}  // namespace dlaunch::engine
