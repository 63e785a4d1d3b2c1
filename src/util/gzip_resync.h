#pragma once
// The publisher's gzip writer: one gzip member (any reader decodes it) whose deflate stream is
// fully flushed at content-defined boundaries, as `gzip --rsyncable` does, so two streams of
// slightly different inputs are byte for byte equal except in the blocks around the edits. That
// is what lets a binary patch between two published containers stay small. Safe on any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace dlaunch::gzip {

// A boundary follows a byte where the rolling sum over the last resync_window bytes has its low
// bits (resync_mean - 1) all zero, and at least resync_min bytes after the previous boundary:
// chunks of about resync_mean bytes, whatever came before them.
inline constexpr size_t resync_window = 4096;
inline constexpr size_t resync_mean = 64 * 1024;
inline constexpr size_t resync_min = 4096;

// The level compress_resynchronising writes the containers at, and the encoder it names: the
// library, its version, the level and the chunk rules. A device rebuilds a container only with
// the very encoder that wrote it, so any change to these makes a new name.
inline constexpr int resync_level = 12;
const char* resync_encoder();

// The gzip stream of `in`, flushed at every boundary. Throws CodecError when zlib fails.
Bytes compress_resynchronising(std::span<const uint8_t> in, int level = resync_level);

// The offsets at which compress_resynchronising starts a new chunk (not 0), ascending.
std::vector<size_t> resync_boundaries(std::span<const uint8_t> in);

// The gzip header compress_resynchronising writes: no name, no time (equal inputs, equal
// streams).
inline constexpr uint8_t resync_header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};

// One chunk's deflate bytes as compress_resynchronising writes them: a non-last chunk ends in an
// empty stored block, which brings the stream back to a byte boundary, the last one with the
// final block. What it appends depends on the chunk's bytes and `last` only.
class ChunkWriter {
  public:
    explicit ChunkWriter(int level = resync_level);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    void append(std::span<const uint8_t> chunk, bool last, Bytes& out);

  private:
    struct Compressor;
    std::unique_ptr<Compressor> c_;
    Bytes scratch_;
};

// The gzip trailer (CRC-32 and length) of content `in`, appended to `out`.
void append_trailer(std::span<const uint8_t> in, Bytes& out);

}  // namespace dlaunch::gzip
