#pragma once
// Deterministic module-like bytes for codec tests: the same seed gives the same bytes.
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace dlaunch::test {

// `compressible` gives text-like runs, otherwise noise.
Bytes payload(size_t n, bool compressible, uint64_t seed = 1);

}  // namespace dlaunch::test
