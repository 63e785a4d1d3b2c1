#pragma once
// ReleaseDigests: the file "_releases/R/_sha256_<64 hex: SHA-256 of the file>" that names every
// file of release R by SHA-256 beside the manifest's MD5, which anyone can make collide. The
// track envelope vouches for it (its lines "digests" and "base_digests"), so it needs no signature
// of its own. UTF-8 text, one line per manifest entry, in the manifest's order (aot, then hotfix),
// each ending in "\n":
//
//   name md5 sha256 length
//
// fields separated by one space; md5 32 and sha256 64 lower-case hex digits; length in decimal
// without sign or leading zero. A row must name its entry exactly (name, length, and the same MD5
// as the manifest writes it, either case there), so one file is never vouched for under two
// descriptions. Pure; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dlaunch {

struct ReleaseDigests {
    static constexpr std::string_view prefix = "_sha256_";

    // One manifest entry as the rows must name it.
    struct Entry {
        std::string_view name;
        std::string_view md5;
        int64_t length = 0;
    };

    // The file's name in its release's folder: prefix + the SHA-256 of its bytes.
    static std::string file_name(std::string_view sha256);
    // The SHA-256 of each entry, in their order; nothing when the text is not exactly one
    // well-formed row per entry, with `why` naming the first fault and its line.
    static std::optional<std::vector<std::string>> read(std::span<const uint8_t> text,
                                                        std::span<const Entry> entries,
                                                        std::string& why);
    // The text of `entries` with `sha256[i]` the digest of entries[i] (the same count); md5s are
    // written in lower case.
    static std::string write(std::span<const Entry> entries, std::span<const std::string> sha256);
    // Whether `s` is 64 lower-case hex digits.
    static bool is_sha256(std::string_view s);
};

}  // namespace dlaunch
