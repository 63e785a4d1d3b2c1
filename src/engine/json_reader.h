#pragma once
// The reader of JSON that comes from outside (remote answers, scene files, stored CBOR): text or
// CBOR into a tree, refusing nesting deeper than json_max_depth as a parse failure. nlohmann's
// own reader builds the tree without recursion, but printing, copying and comparing a tree
// recurse once per level, and its CBOR reader recurses while reading; the bound keeps all of
// them to a few frames. Every parse of outside JSON goes through here.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "engine/export.h"

namespace dlaunch::engine {

// Arrays and objects inside one another, the outermost counting as 1.
inline constexpr int json_max_depth = 64;

// The tree of the JSON text; nlohmann::json::parse_error when it is malformed or nests too deep.
DLAUNCH_EXPORT nlohmann::json read_json(std::string_view text);
// The tree of the CBOR bytes; nlohmann::json::parse_error when they are malformed or nest too
// deep (as nlohmann::json::from_cbor with its defaults otherwise).
DLAUNCH_EXPORT nlohmann::json read_cbor(std::span<const uint8_t> bytes);

}  // namespace dlaunch::engine
