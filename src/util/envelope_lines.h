#pragma once
// The line grammar the signed text files share (track envelopes, trust roots): "\n" after every
// line, "name value" with one space, decimals without sign or leading zero, lower-case hex
// digests and canonical base64 (with padding) of a fixed number of bytes. One reader of each, so
// the files cannot drift apart in what they accept. Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace dlaunch::envelope_lines {

// The lines of `text`, which ends in "\n"; nothing when it does not.
std::optional<std::vector<std::string_view>> split(std::string_view text);
// "name value": the value, or nothing when the line does not start so or the value is empty.
std::optional<std::string_view> field(std::string_view line, std::string_view name);
// A decimal without sign or leading zero, at most `max` (and at most 16 digits).
std::optional<uint64_t> number(std::string_view s, uint64_t max);
bool is_lower_hex(std::string_view s);
// Every character is one of ! to ~.
bool is_visible(std::string_view s);
// The bytes of canonical base64 text (with padding) of exactly `size` bytes, or nothing.
std::optional<Bytes> base64_of(std::string_view text, size_t size);
// The offset of `line` (one of split's views) in `text`.
size_t offset_of(std::string_view text, std::string_view line);
// The SHA-256 (64 lower-case hex) of a text's bytes.
std::string sha256_of(std::string_view text);
std::span<const uint8_t> bytes_of(std::string_view text);

}  // namespace dlaunch::envelope_lines
