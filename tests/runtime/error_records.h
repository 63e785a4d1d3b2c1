#pragma once
// The error records a test wrote to the console, without their date stamp.
#include <string>
#include <vector>

#include "engine/console.h"

namespace dlaunch::test {

inline std::vector<std::string> error_records(const engine::CapturingSink& sink) {
    constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
    std::vector<std::string> out;
    for (const std::string& t : sink.texts(engine::LogKind::error))
        out.push_back(t.size() >= stamp ? t.substr(stamp) : t);
    return out;
}

}  // namespace dlaunch::test
