#pragma once
// The test modules built beside the engine tests, whose paths the build passes in. Tests load
// them from their bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace dlaunch::test {

inline std::vector<uint8_t> module_bytes(const char* path) {
    const std::string text = read_file(path);
    if (text.empty()) ADD_FAILURE() << "test module missing or empty: " << path;
    return {text.begin(), text.end()};
}

}  // namespace dlaunch::test
