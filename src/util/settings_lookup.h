#pragma once
// Typed lookups in a map of settings texts, and the conversions they use. They never throw for a
// bad value: they write an error record and return the default. The service facade and the debug
// overrides both read their maps through these.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dlaunch::settings_lookup {

using Dict = std::map<std::string, std::string>;

std::string get_str(const std::string& k, const std::string& def, const Dict& d);
int32_t get_int(const std::string& k, int32_t def, const Dict& d);
float get_float(const std::string& k, float def, const Dict& d);
bool get_bool(const std::string& k, bool def, const Dict& d);
// "1" or "true" in any case.
bool to_bool(const std::string& v);
int32_t to_int(const std::optional<std::string>& v, int32_t def);
float to_float(const std::optional<std::string>& v, float def);

}  // namespace dlaunch::settings_lookup
