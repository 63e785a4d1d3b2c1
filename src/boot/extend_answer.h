#pragma once
// The remote environment query's answer, read from its text: pure, so it is tested on literal
// strings without a launch scene. The launch component applies what it returns.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dlaunch {

struct ExtendAnswer {
    // The "data" object; an empty object when "data" was present but not an object.
    nlohmann::json data = nlohmann::json::object();
    // The type of a "data" that was not an object ("number", "null", ...); empty otherwise.
    std::string data_type;
};

// The answer of `text`: a JSON object (depth-limited as Ejson::parse) with a member "data".
// Throws what Ejson::parse throws for text that is not JSON, and std::invalid_argument for an
// answer that is not an object or has no "data".
ExtendAnswer parse_extend_answer(std::string_view text);

}  // namespace dlaunch
