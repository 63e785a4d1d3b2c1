// E_ini's readers of the remote environment answer.
#include "config/e_ini.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/chars.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

// The member's text, or the reason there is none.
const char* find_member(const std::string& key, std::string& text) {
    const nlohmann::json* data = E_ini::sd_api_extend_data_json.get();
    if (!data) return "no remote answer";
    if (!data->is_object()) return "the remote answer is not an object";
    auto it = data->find(key);
    if (it == data->end()) return "no such member in the remote answer";
    if (it->is_null()) return "the member is null";
    // Texts as their content, numbers in their decimal form, anything else as JSON. The answer
    // was read at most 64 levels deep (Ejson::parse), which bounds dump's recursion.
    text = it->is_string() ? it->get<std::string>() : it->dump();
    return nullptr;
}

}  // namespace

std::string E_ini::get_extend_url() {
    std::string url = sd_api.value_or("");
    url += "sd/extend?gcid=";
    url += std::to_string(sd_gcid);
    url += "&v=";
    url += sd_version;
    url += "&pf=";
    url += pf;
    return url;
}

bool E_ini::get_extend_str(const std::string& key, std::string& ret) {
    std::string text;
    if (const char* why = find_member(key, text)) {
        Eutil::log2assert(true, key, why);
        return false;
    }
    ret = std::move(text);
    return true;
}

void E_ini::set_extend_str(const std::string& key, std::optional<std::string>& save) {
    std::string text;
    if (get_extend_str(key, text) && !chars::is_blank(text)) save = std::move(text);
}

bool E_ini::get_extend_int(const std::string& key, int32_t& ret) {
    std::string text;
    if (!get_extend_str(key, text)) return false;
    try {
        ret = parse_number::int32(text);
        return true;
    } catch (const std::exception& e) {
        Eutil::log2assert(true, key, e);
        return false;
    }
}

}  // namespace dlaunch
