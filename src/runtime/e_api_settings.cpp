/*
 * Hands the arguments of each settings accessor unchanged to the settings_lookup function of the
 * same name and returns its result, so parsing and fallback rules are changed there and not here.
 */
#include "runtime/e_api.h"
#include "util/settings_lookup.h"

namespace dlaunch {

std::string E_api::get_str(const std::string& k, const std::string& def, const Dict& d) {
    return settings_lookup::get_str(k, def, d);
}

int32_t E_api::get_int(const std::string& k, int32_t def, const Dict& d) {
    return settings_lookup::get_int(k, def, d);
}

float E_api::get_float(const std::string& k, float def, const Dict& d) {
    return settings_lookup::get_float(k, def, d);
}

bool E_api::get_bool(const std::string& k, bool def, const Dict& d) {
    return settings_lookup::get_bool(k, def, d);
}

bool E_api::to_bool(const std::string& v) {
    return settings_lookup::to_bool(v);
}

// Takes the value itself rather than a key, so text already in hand converts without a dictionary.
int32_t E_api::to_int(const std::optional<std::string>& v, int32_t def) {
    return settings_lookup::to_int(v, def);
}

float E_api::to_float(const std::optional<std::string>& v, float def) {
    return settings_lookup::to_float(v, def);
}

}  // namespace dlaunch
