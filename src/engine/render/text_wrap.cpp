/*
 * Splits each paragraph into pieces that must stay whole, then packs them into lines. chunks_of
 * decodes one character at a time and decides from its class whether it joins the piece before it;
 * wrap_text measures the line so far plus the next piece through the caller's callback and cuts by
 * character when a piece alone is too wide. Spaces stay on their piece until the line is pushed,
 * but are left out of each measurement.
 */
#include "engine/render/text_wrap.h"

#include <algorithm>
#include <cstdint>

namespace dlaunch::engine {

namespace {

// The code point at `i` and its length in bytes; a broken sequence counts as one byte.
char32_t decode(std::string_view s, size_t i, size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE3 means 3 bytes, while a stray continuation byte such as
    // 0x80 falls through to 1.
    len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    if (len == 1) return c;
    // Strips the length marker from the lead byte: for 3 bytes the mask is 0x0F, so 0xE3 leaves 3.
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            len = 1;
            return c;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

bool is_wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

constexpr std::u32string_view closing = U"，。、；：？！）》」』】〉〕”’…—～";
constexpr std::u32string_view opening = U"（《「『【〈〔“‘";

bool in(std::u32string_view set, char32_t c) {
    return set.find(c) != std::u32string_view::npos;
}

// The pieces a line may not break inside, each with the spaces that follow it.
std::vector<std::string> chunks_of(std::string_view p) {
    std::vector<std::string> out;
    bool joins = false;  // the next character belongs to the last piece
    for (size_t i = 0; i < p.size();) {
        size_t len = 0;
        const char32_t c = decode(p, i, len);
        const std::string_view ch = p.substr(i, len);
        i += len;
        if (c == U' ') {
            if (out.empty()) out.emplace_back();
            out.back() += ch;
            joins = false;
        } else if (in(closing, c)) {
            if (out.empty()) out.emplace_back();
            out.back() += ch;
            joins = false;
        } else if (in(opening, c)) {
            // After a word joins is still set, so "a（b" stays one piece; after a wide character
            // the mark starts a new one.
            if (!joins || out.empty()) out.emplace_back();
            out.back() += ch;
            joins = true;
        } else if (is_wide(c)) {
            if (!joins || out.empty()) out.emplace_back();
            out.back() += ch;
            joins = false;
        } else {
            if (!joins || out.empty()) out.emplace_back();
            out.back() += ch;
            joins = true;
        }
    }
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, float max_width,
                                   const std::function<float(std::string_view)>& width) {
    std::vector<std::string> lines;
    auto fits = [&](const std::string& s) { return width(trimmed(s)) <= max_width; };
    size_t start = 0;
    for (;;) {
        const size_t nl = text.find('\n', start);
        const std::string_view para =
            text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        std::string line;
        for (const std::string& chunk : chunks_of(para)) {
            if (fits(line + chunk)) {
                line += chunk;
                continue;
            }
            if (!line.empty()) lines.push_back(trimmed(std::move(line)));
            // The string was moved from, so its content is unspecified until cleared.
            line.clear();
            if (fits(chunk)) {
                line = chunk;
                continue;
            }
            // Wider than a whole line: cut between characters, at least one per line.
            for (size_t i = 0; i < chunk.size();) {
                size_t len = 0;
                decode(chunk, i, len);
                const std::string ch = chunk.substr(i, len);
                i += len;
                // The check for an empty line guarantees progress: a character wider than
                // max_width still gets a line to itself.
                if (!line.empty() && !fits(line + ch)) {
                    lines.push_back(trimmed(std::move(line)));
                    line.clear();
                }
                line += ch;
            }
        }
        // Pushed even when empty, so "a\n\nb" gives three lines and an empty text gives one.
        lines.push_back(trimmed(std::move(line)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace dlaunch::engine
