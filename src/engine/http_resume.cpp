/*
 * Turns the state of an interrupted download into decisions, with no I/O and nothing kept between
 * calls. validator() picks the text that head() writes in front of the saved bytes; read_head()
 * later recovers it and the place where the body starts. judge() then weighs the answer to the
 * resumed request, relying on parse_content_range() for a 206. Malformed input yields an empty
 * string, nullopt or an Answer.
 */
#include "engine/http_resume.h"

#include <algorithm>
#include <charconv>

#include "engine/chars.h"

namespace dlaunch::engine::http_resume {

namespace {

constexpr std::string_view kMagic = "dlaunch-partial 1\n";
constexpr std::string_view kField = "If-Range: ";
// A head longer than this is no head of ours.
constexpr size_t kMaxHead = 1024;

// The half-size bound keeps each head that head() builds readable: 18 + 10 + 512 + 2 = 542 bytes
// at most, within the 1024 that read_head() looks at.
bool carriable(std::string_view v) {
    if (v.empty() || v.size() > kMaxHead / 2) return false;
    return std::none_of(v.begin(), v.end(), chars::is_control);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits only, no sign, no overflow.
std::optional<uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit without an error, so "12a" is caught by the end
    // check alone.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string head(std::string_view validator) {
    if (!carriable(validator)) return {};
    std::string h(kMagic);
    h += kField;
    h += validator;
    h += "\n\n";
    return h;
}

std::optional<Partial> read_head(std::span<const uint8_t> file) {
    const std::string_view text(reinterpret_cast<const char*>(file.data()),
                                std::min(file.size(), kMaxHead));
    if (!text.starts_with(kMagic)) return std::nullopt;
    std::string_view rest = text.substr(kMagic.size());
    if (!rest.starts_with(kField)) return std::nullopt;
    rest.remove_prefix(kField.size());
    const size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view v = rest.substr(0, end);
    if (!carriable(v)) return std::nullopt;
    // `end` counts from the start of the validator, so both prefixes and the two newlines are
    // added: a 5-character validator gives 18 + 10 + 5 + 2 = 35.
    return Partial{std::string(v), kMagic.size() + kField.size() + end + 2};
}

std::string validator(std::string_view etag, std::string_view last_modified) {
    etag = trim(etag);
    // A weak or uncarriable ETag falls through to the date.
    if (!etag.empty() && !etag.starts_with("W/") && carriable(etag)) return std::string(etag);
    last_modified = trim(last_modified);
    if (carriable(last_modified)) return std::string(last_modified);
    return {};
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    text = trim(text);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    text = trim(text);
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = number(text.substr(0, dash));
    const auto last = number(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, std::nullopt};
    const std::string_view total = text.substr(slash + 1);
    if (total != "*") {
        r.total = number(total);
        // Positions count from 0, so the total must exceed `last`; judge() can therefore add 1 to
        // `last` without overflow.
        if (!r.total || *r.total <= *last) return std::nullopt;
    }
    return r;
}

Answer judge(long status, std::string_view content_range, std::string_view etag,
             std::string_view last_modified, uint64_t from, std::string_view sent) {
    if (from == 0)
        return status == 206 || status < 200 || status > 299 ? Answer::refuse : Answer::start_over;
    if (status == 200) return Answer::start_over;
    if (status != 206) return Answer::restart;
    const auto r = parse_content_range(content_range);
    // "/*" leaves open whether the file ends there: only a known total tells the rest is whole.
    if (!r || r->first != from || !r->total || r->last + 1 != *r->total) return Answer::restart;
    // The quote tells which header `sent` came from, so an ETag is never compared with a date. A
    // missing header is accepted.
    const std::string_view offered = trim(sent.starts_with('"') ? etag : last_modified);
    if (!offered.empty() && offered != sent) return Answer::restart;
    return Answer::append;
}

}  // namespace dlaunch::engine::http_resume
