#pragma once
// Ejson: the thin JSON facade over nlohmann::json that the system and the game code use.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/export.h"

namespace dlaunch {

class DLAUNCH_EXPORT Ejson {
  public:
    // The tree of `f`. Malformed JSON, or JSON nested deeper than engine::json_max_depth (64)
    // levels, throws nlohmann::json::parse_error to the caller.
    static nlohmann::json parse(std::string_view f);
    // Always the empty text: nothing is serialised.
    template <class T>
    static std::string stringfy(const T& /*o*/) {
        return {};
    }
};

}  // namespace dlaunch
