/*
 * Turns manifest entries and their SHA-256 digests into a text table, and checks such a table
 * against the entries it must describe. read() goes line by line with one cursor, the count of
 * rows accepted so far, which picks the entry the next row must match. So a row is right only at
 * its own place, and the first mismatch ends the reading with a reason in `why`. write() lays out
 * the same four fields from the entries and the digests given beside them.
 */
#include "util/release_digests.h"

#include <algorithm>

#include "util/eutil.h"

namespace dlaunch {

namespace {

bool lower_hex(std::string_view s, size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// At most ten digits keep n within 9999999999, far below the int64_t limit, so the sum needs no
// overflow check. "0" passes; "007", "+7" and an empty text do not.
std::optional<int64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string ReleaseDigests::file_name(std::string_view sha256) {
    return std::string(prefix) + std::string(sha256);
}

bool ReleaseDigests::is_sha256(std::string_view s) {
    return lower_hex(s, 64);
}

std::optional<std::vector<std::string>> ReleaseDigests::read(std::span<const uint8_t> bytes,
                                                             std::span<const Entry> entries,
                                                             std::string& why) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string> out;
    out.reserve(entries.size());
    size_t at = 0;
    // Each accepted row adds one digest to `out`, so its size plus one is the number of the line
    // at fault. After the loop it is the line where the missing row would stand.
    auto fail = [&](const std::string& what) {
        why = "line " + std::to_string(out.size() + 1) + ": " + what;
        return std::nullopt;
    };
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return fail("no \"\\n\" at its end");
        const std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        std::string_view f[4];
        size_t n = 0, from = 0;
        // n ends as the index of the last field: "a b c d" breaks with n = 3. Fewer spaces break
        // earlier, and a fourth space lets n reach 4, so both fail the test below. Two spaces in a
        // row give an empty field.
        for (; n < 4; ++n) {
            const size_t sp = line.find(' ', from);
            f[n] = line.substr(from, sp == std::string_view::npos ? sp : sp - from);
            if (sp == std::string_view::npos) break;
            from = sp + 1;
        }
        if (n != 3) return fail("not the four fields name md5 sha256 length");
        if (f[0].empty()) return fail("an empty name");
        if (!lower_hex(f[1], 32)) return fail("the md5 is not 32 lower-case hex digits");
        if (!is_sha256(f[2])) return fail("the sha256 is not 64 lower-case hex digits");
        const std::optional<int64_t> length = decimal(f[3]);
        if (!length) return fail("the length is not a decimal number");
        // This must come before entries[out.size()] is read, or a surplus row would index past the
        // end.
        if (out.size() == entries.size())
            return fail("a row for \"" + std::string(f[0]) +
                        "\", which the manifest does not list");
        const Entry& e = entries[out.size()];
        if (f[0] != e.name) {
            const bool listed = std::any_of(entries.begin(), entries.end(),
                                            [&](const Entry& x) { return x.name == f[0]; });
            return fail("a row for \"" + std::string(f[0]) + "\" where the manifest lists \"" +
                        std::string(e.name) + "\"" +
                        (listed ? " (out of order)" : ", a name the manifest does not list"));
        }
        if (!Eutil::same_digest(f[1], e.md5) || *length != e.length)
            return fail("the row of \"" + std::string(e.name) + "\" says md5 " + std::string(f[1]) +
                        " length " + std::string(f[3]) + ", the manifest md5 " +
                        std::string(e.md5) + " length " + std::to_string(e.length));
        out.emplace_back(f[2]);
    }
    // Surplus rows were refused in the loop, so the counts can differ only by missing rows. An
    // empty text with no entries gives an empty list, not a failure.
    if (out.size() < entries.size())
        return fail("no row for \"" + std::string(entries[out.size()].name) + "\"");
    return out;
}

std::string ReleaseDigests::write(std::span<const Entry> entries,
                                  std::span<const std::string> sha256) {
    std::string out;
    for (size_t i = 0; i < entries.size() && i < sha256.size(); ++i) {
        const Entry& e = entries[i];
        out += std::string(e.name) + " " + lower(e.md5) + " " + sha256[i] + " " +
               std::to_string(e.length) + "\n";
    }
    return out;
}

}  // namespace dlaunch
