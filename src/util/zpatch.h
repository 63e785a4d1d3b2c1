#pragma once
// Binary patches between two encoded containers (the ".zpatch" files): a zstd frame of the new
// container's gzip stream, compressed with the old one's gzip stream as a raw prefix and
// long-distance matching, as `zstd --patch-from` makes them. Patches are made between the
// unscrambled streams, because the scrambler's key position follows the byte position and would
// make two containers differ wherever their lengths before a byte differ. Pure: bytes in, bytes
// out; safe on any thread. Failures throw CodecError.
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.h"

namespace dlaunch {

class Cdes;

namespace zpatch {

// The patch that turns stream `from` into stream `to`. `level` is zstd's (1 to 22).
Bytes make(std::span<const uint8_t> from, std::span<const uint8_t> to, int level = 19);

// The stream `patch` makes of `from`: one zstd frame that states its content size, which must be
// `length`, carries a checksum, which must hold, and declares no larger window than `make` uses
// for these sizes, all checked before anything is allocated. The result is exactly `length`
// bytes.
Bytes apply(std::span<const uint8_t> from, std::span<const uint8_t> patch, size_t length);

// The same between containers scrambled with the key pair `cd` (none: the global pair).
Bytes make_between_containers(std::span<const uint8_t> from, std::span<const uint8_t> to,
                              const Cdes* cd = nullptr, int level = 19);
// The container that `patch` makes of container `from`, `length` bytes long. The caller verifies
// it (length and MD5) as it would a download.
Bytes rebuild_container(std::span<const uint8_t> from, std::span<const uint8_t> patch,
                        size_t length, const Cdes* cd = nullptr);

}  // namespace zpatch
}  // namespace dlaunch
