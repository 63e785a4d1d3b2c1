#pragma once
// The decoders of the two picture formats the engine reads: PNG through libpng and JPEG through
// libjpeg-turbo, both made for hostile input. Each reads the file's header, asks `storage` for
// room for the picture, and only then decodes, straight into that room. A file whose data ends
// early is refused rather than padded, so a small file cannot make up a large picture. Any
// thread; no state is shared between calls.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

namespace dlaunch::engine {

// A file that is not a picture of the format, is damaged, or was refused by `storage`.
class PictureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Called once with the size the header declares (both at least 1); returns room for
// width * height pixels of 4 bytes (R, G, B, A), rows from the top, or throws to refuse.
using PixelStorage = std::function<uint8_t*(int width, int height)>;

// True when the bytes start with the format's signature.
bool is_png(std::span<const uint8_t> file);
bool is_jpeg(std::span<const uint8_t> file);

// Decode the file into the storage. Throw PictureError naming the fault, and pass on what
// `storage` throws; the storage may then hold part of the picture.
void decode_png(std::span<const uint8_t> file, const PixelStorage& storage);
void decode_jpeg(std::span<const uint8_t> file, const PixelStorage& storage);

}  // namespace dlaunch::engine
