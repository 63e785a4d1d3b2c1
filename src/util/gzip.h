#pragma once
// Whole-buffer gzip (RFC 1952) for the encoded container. Safe to call from any thread: each
// thread keeps its own compressor and decompressor for reuse. Content is decoded straight into
// the buffer that is returned, so decoding holds little more than the content at any time.
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace dlaunch::gzip {

// The compression level of every stream the system writes.
inline constexpr int level = 6;

// One gzip member holding the whole input. Throws CodecError on failure.
Bytes compress(std::span<const uint8_t> in);

// The content of a gzip stream. Concatenated members are accepted and their contents joined,
// as gunzip does; every byte must belong to a valid member, so trailing bytes (padding,
// garbage) make the stream invalid. Output beyond `limit` bytes is refused. The trailer's size
// field sizes the buffer only up to 16 times the input and the limit, so a forged trailer cannot
// force a large allocation; content longer than that (several members, or content that
// compresses very well) is first measured by a pass that keeps none of it, then decoded into a
// buffer of its length. The returned array may have capacity to spare, up to that trusted size.
// Throws CodecError.
Bytes decompress(std::span<const uint8_t> in, size_t limit);
// The same into `out`, whose storage is reused (it only grows): returns the length of the
// content, which fills out's first bytes; out may be longer than that.
size_t decompress_into(std::span<const uint8_t> in, size_t limit, Bytes& out);

}  // namespace dlaunch::gzip
