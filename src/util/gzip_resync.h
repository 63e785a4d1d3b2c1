#pragma once
// The publisher's gzip writer: one gzip member (any reader decodes it) whose deflate stream is
// fully flushed at content-defined boundaries, as `gzip --rsyncable` does, so two streams of
// slightly different inputs are byte for byte equal except in the blocks around the edits. That
// is what lets a binary patch between two published containers stay small. Safe on any thread.
#include <cstddef>
#include <cstdint>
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

// The gzip stream of `in`, flushed at every boundary. Throws CodecError when zlib fails.
Bytes compress_resynchronising(std::span<const uint8_t> in, int level = 12);

// The offsets at which compress_resynchronising starts a new chunk (not 0), ascending.
std::vector<size_t> resync_boundaries(std::span<const uint8_t> in);

}  // namespace dlaunch::gzip
