#include "engine/path_rules.h"

#include <algorithm>
#include <cstdio>

#include "engine/chars.h"

namespace dlaunch::path_rules {

namespace {

constexpr std::string_view kNul("\0", 1);

// A step that names the folder itself or the one above it.
bool is_dot_step(std::string_view step) {
    return step == "." || step == "..";
}

bool is_parent_step(std::string_view step) {
    return step == "..";
}

// True when `refused` holds for a step of `path`: each text between two separators (any of
// `separators`) or an end, empty steps included.
template <class Refused>
bool any_step(std::string_view path, std::string_view separators, Refused refused) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of(separators, start);
        if (refused(path.substr(start, end == std::string_view::npos ? end : end - start)))
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

bool stays_in_folder(std::string_view path) {
    if (path.starts_with('/') || path.starts_with('\\')) return false;
    if (path.find(kNul) != std::string_view::npos) return false;
    return !any_step(path, "/\\", is_parent_step);
}

bool is_package_member(std::string_view member) {
    if (member.empty() || member.front() == '/') return false;
    if (member.find('\\') != std::string_view::npos || member.find(kNul) != std::string_view::npos)
        return false;
    return !any_step(member, "/",
                     [](std::string_view step) { return step.empty() || is_dot_step(step); });
}

std::optional<std::string> manifest_name_fault(std::string_view name) {
    if (name.empty()) return "name is empty";
    if (is_dot_step(name)) return "name is \"" + std::string(name) + "\"";
    for (const char c : name) {
        if (c == '/') return "name holds \"/\"";
        if (c == '\\') return "name holds \"\\\"";
        if (chars::is_control(c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(c));
            return std::string("name holds the control character ") + hex;
        }
    }
    // The cache name goes into the download address as it is, without escaping.
    for (const char c : std::string_view(" ?#%")) {
        if (name.find(c) == std::string_view::npos) continue;
        const std::string shown = c == ' ' ? "a space" : std::string("\"") + c + "\"";
        return "name holds " + shown + ", which a download address cannot carry unescaped";
    }
    return std::nullopt;
}

bool is_content_request_path(std::string_view path) {
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return c == '\\' || chars::is_control(c); }))
        return false;
    return !any_step(path, "/", is_dot_step);
}

}  // namespace dlaunch::path_rules
