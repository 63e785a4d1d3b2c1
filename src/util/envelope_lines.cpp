#include "util/envelope_lines.h"

#include "engine/chars.h"
#include "util/ed25519.h"
#include "util/eutil.h"

namespace dlaunch::envelope_lines {

std::optional<std::vector<std::string_view>> split(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::optional<std::string_view> field(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
        return std::nullopt;
    return line.substr(name.size() + 1);
}

std::optional<uint64_t> number(std::string_view s, uint64_t max) {
    if (s.empty() || s.size() > 16 || (s[0] == '0' && s.size() > 1)) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (!chars::is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

bool is_lower_hex(std::string_view s) {
    for (const char c : s)
        if (!chars::is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

bool is_visible(std::string_view s) {
    for (const char c : s)
        if (c < '!' || c > '~') return false;
    return true;
}

std::optional<Bytes> base64_of(std::string_view text, size_t size) {
    if (text.size() != (size + 2) / 3 * 4) return std::nullopt;
    std::optional<Bytes> raw = Ed25519::base64_decode(text);
    if (!raw || raw->size() != size || Eutil::base64_bytes(*raw) != text) return std::nullopt;
    return raw;
}

size_t offset_of(std::string_view text, std::string_view line) {
    return static_cast<size_t>(line.data() - text.data());
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string sha256_of(std::string_view text) {
    return Eutil::sha256_bytes(bytes_of(text));
}

}  // namespace dlaunch::envelope_lines
