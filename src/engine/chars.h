#pragma once
// Character classes of the texts the engine and the system read (settings, manifests, keys,
// envelopes, paths), by ASCII alone: independent of the locale, and safe for any char value. They
// are general, so they live in the lowest layer and every layer uses these.
#include <algorithm>
#include <string_view>

namespace dlaunch::chars {

// Space, tab, line feed, carriage return, form feed, vertical tab.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A hexadecimal digit of either case.
constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A control character: below 0x20 (NUL, tab, line feed, ...), or DEL (0x7f).
constexpr bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Empty or white space only.
inline bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_space);
}

// s without the white space at its ends.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace dlaunch::chars
