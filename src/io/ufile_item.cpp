#include "io/ufile_item.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "util/chars.h"
#include "util/text_form.h"

namespace dlaunch {

namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

std::optional<std::string> hostile_name(const std::string& name) {
    if (name.empty()) return "name is empty";
    if (name == "." || name == "..") return "name is \"" + name + "\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/') return "name holds \"/\"";
        if (c == '\\') return "name holds \"\\\"";
        if (is_control(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", c);
            return std::string("name holds the control character ") + hex;
        }
    }
    // The cache name goes into the download address as it is, without escaping.
    for (const char c : std::string_view(" ?#%")) {
        if (name.find(c) == std::string::npos) continue;
        const std::string shown = c == ' ' ? "a space" : std::string("\"") + c + "\"";
        return "name holds " + shown + ", which a download address cannot carry unescaped";
    }
    return std::nullopt;
}

}  // namespace

Ufile_item::Ufile_item(std::string name, std::string md5, int32_t length)
    : name(std::move(name)), md5(std::move(md5)), length(length) {}

std::string Ufile_item::ToString() const {
    std::string s = "name=";
    s += name;
    s += ",md5=";
    s += md5;
    s += ",length=";
    text_form::append(s, length);
    return s;
}

std::optional<std::string> hostile_entry(const Ufile_item& item) {
    if (auto why = hostile_name(item.name)) return why;
    bool hex = item.md5.size() == 32;
    for (const char c : item.md5) hex = hex && chars::is_hex(c);
    if (!hex) return "md5 is not 32 hexadecimal digits";
    return std::nullopt;
}

std::string partial_name(const Ufile_item& item) {
    return item.name + "_" + item.md5 + ".part";
}

bool is_partial_of(std::string_view file_name, const Ufile_item& item) {
    return file_name == partial_name(item);
}

bool is_partial_name(std::string_view file_name) {
    constexpr std::string_view kPart = ".part";
    if (!file_name.ends_with(kPart)) return false;
    file_name.remove_suffix(kPart.size());
    // NAME "_" MD5, with a name of one character at least.
    if (file_name.size() < 34 || file_name[file_name.size() - 33] != '_') return false;
    for (const char c : file_name.substr(file_name.size() - 32))
        if (!chars::is_hex(c)) return false;
    return true;
}

}  // namespace dlaunch
