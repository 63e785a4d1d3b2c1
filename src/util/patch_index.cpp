/*
 * Turns the text of a patch list into PatchLine records and back. PatchIndex::read hands parse to
 * the read_lines template, which splits the text at newlines and counts the lines parse refuses.
 * write joins the same five fields in the same order, so a change to one side needs the same
 * change to the other.
 */
#include "util/patch_index.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "engine/chars.h"

namespace dlaunch {

namespace {

std::optional<PatchLine> parse(std::string_view line) {
    std::string_view f[5];
    size_t n = 0, at = 0;
    while (n < 5) {
        const size_t sp = line.find(' ', at);
        f[n++] = line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
        if (sp == std::string_view::npos) break;
        at = sp + 1;
    }
    if (n != 5 || at + f[4].size() != line.size()) return std::nullopt;
    const auto length = PatchIndex::decimal(f[4]);
    // !length asks whether the field parsed, not whether it is zero: a length of "0" is accepted.
    if (f[0].empty() || !PatchIndex::is_md5(f[1]) || !PatchIndex::is_md5(f[2]) ||
        !PatchIndex::is_md5(f[3]) || !length)
        return std::nullopt;
    // A name with a control character (a stray "\r" too) cannot be a manifest entry's.
    if (std::any_of(f[0].begin(), f[0].end(), chars::is_control)) return std::nullopt;
    return PatchLine{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                     *length};
}

}  // namespace

std::string PatchLine::file_name() const {
    return name + "_" + from_md5 + "_" + to_md5 + ".zpatch";
}

bool PatchIndex::is_md5(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<PatchLine> PatchIndex::read(std::span<const uint8_t> bytes, size_t& skipped) {
    return read_lines<PatchLine>(bytes, skipped, parse);
}

std::string PatchIndex::write(const std::vector<PatchLine>& lines) {
    std::string out;
    // Fields go out unchecked, so a name must hold no space or newline if the line is to split
    // into the same fields again.
    for (const PatchLine& l : lines)
        out += l.name + " " + l.from_md5 + " " + l.to_md5 + " " + l.patch_md5 + " " +
               std::to_string(l.length) + "\n";
    return out;
}

std::optional<uint64_t> PatchIndex::decimal(std::string_view s) {
    // 19 digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so the sum below
    // cannot overflow. "0" passes; "007" and an empty field do not.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

}  // namespace dlaunch
