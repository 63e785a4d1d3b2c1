/*
 * Sorts an answer into three outcomes: an exception for the wrong shape, the "data" object moved
 * out uncopied, or an empty object plus a type name, so "data": 5 gives "number".
 */
#include "boot/extend_answer.h"

#include <stdexcept>
#include <utility>

#include "config/ejson.h"

namespace dlaunch {

ExtendAnswer parse_extend_answer(std::string_view text) {
    nlohmann::json answer = Ejson::parse(std::string(text));
    if (!answer.is_object()) throw std::invalid_argument("the answer is not a JSON object");
    auto it = answer.find("data");
    if (it == answer.end()) throw std::invalid_argument("the answer has no \"data\"");
    ExtendAnswer out;
    if (it->is_object())
        out.data = std::move(*it);
    else
        out.data_type = it->type_name();
    return out;
}

}  // namespace dlaunch
