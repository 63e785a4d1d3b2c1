#include "config/ejson.h"

namespace dlaunch {

nlohmann::json Ejson::parse(std::string_view f) {
    return nlohmann::json::parse(f);
}

}  // namespace dlaunch
