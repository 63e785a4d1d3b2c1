#pragma once
// What every fuzz target shares: the console's messages and the log file's records dropped (a
// rejected input is expected, not news) and the decoders' output bounded, so an input that asks
// for gigabytes is refused rather than swapping.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/console.h"
#include "util/eutil.h"

namespace dlaunch::fuzz {

class DropSink final : public engine::ConsoleSink {
  public:
    void write(engine::LogKind, std::string_view, std::string_view) override {}
};

inline void quiet() {
    static const bool done = [] {
        engine::Console::set_sink(std::make_shared<DropSink>());
        Eutil::logFile = "/dev/null";
        Eutil::decode_limit = size_t{16} << 20;
        return true;
    }();
    (void)done;
}

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) {
    return {data, size};
}

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace dlaunch::fuzz
