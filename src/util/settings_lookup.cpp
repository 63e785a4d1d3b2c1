/*
 * Looks up keys in a map of texts and converts what it finds. A missing key gives the default
 * silently, while a text that fails to parse as a number goes through parse_or(), which logs it
 * before giving the default. Booleans differ: a text that to_bool() does not recognise is false,
 * whatever the default.
 */
#include "util/settings_lookup.h"

#include <exception>
#include <stdexcept>

#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch::settings_lookup {

namespace {

// Only `a` is folded, so `b` must already be lower case: "TRUE" matches "true", but not with the
// arguments swapped.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// The parsed value, or `def` after an error record of the text and what was wrong with it.
template <class T, class Parse>
T parse_or(const std::optional<std::string>& v, T def, Parse parse) {
    try {
        // Sends an absent text down the same path as a bad one: the catch below logs it and
        // returns the default.
        if (!v) throw std::invalid_argument("no text to parse");
        return parse(*v);
    } catch (const std::exception& e) {
        Eutil::logError(v, e);
        return def;
    }
}

}  // namespace

std::string get_str(const std::string& k, const std::string& def, const Dict& d) {
    auto it = d.find(k);
    return it == d.end() ? def : it->second;
}

int32_t get_int(const std::string& k, int32_t def, const Dict& d) {
    auto it = d.find(k);
    return it == d.end() ? def : to_int(it->second, def);
}

float get_float(const std::string& k, float def, const Dict& d) {
    auto it = d.find(k);
    return it == d.end() ? def : to_float(it->second, def);
}

bool get_bool(const std::string& k, bool def, const Dict& d) {
    auto it = d.find(k);
    return it == d.end() ? def : to_bool(it->second);
}

bool to_bool(const std::string& v) {
    return v == "1" || ascii_iequals(v, "true");
}

int32_t to_int(const std::optional<std::string>& v, int32_t def) {
    return parse_or(v, def, [](const std::string& s) { return parse_number::int32(s); });
}

float to_float(const std::optional<std::string>& v, float def) {
    return parse_or(v, def, [](const std::string& s) { return parse_number::float32(s); });
}

}  // namespace dlaunch::settings_lookup
