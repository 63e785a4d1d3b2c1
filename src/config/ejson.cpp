/*
 * Hands JSON text to the engine's reader and returns the parsed tree.
 */
#include "config/ejson.h"

#include "engine/json_reader.h"

namespace dlaunch {

nlohmann::json Ejson::parse(std::string_view f) {
    return engine::read_json(f);
}

}  // namespace dlaunch
