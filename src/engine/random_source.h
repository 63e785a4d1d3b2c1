#pragma once
// Bytes from the system's random source (getrandom, else /dev/urandom), for identifiers that
// other devices must not share or guess. Any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

// `n` random bytes; throws std::runtime_error naming the source when it cannot give them.
DLAUNCH_EXPORT std::vector<uint8_t> random_bytes(size_t n);
// `n` random bytes as 2n lower-case hex digits.
DLAUNCH_EXPORT std::string random_hex(size_t n);

}  // namespace dlaunch::engine
