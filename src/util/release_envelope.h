#pragma once
// ReleaseEnvelope: the signed release file "_versionh.sig" beside a manifest. It names which
// release the manifest is (a seq that only grows), until when it may be served (an expiry), and
// the SHA-256 of the exact manifest bytes it vouches for, all under an Ed25519 signature, so an
// older, frozen or swapped manifest is refused even when properly signed. UTF-8 text with "\n"
// line ends, at most 4096 bytes, exactly these five lines:
//
//   dlaunch-release 1
//   seq <decimal, 1 to 9007199254740991, no sign, no leading zero>
//   expires <UTC, YYYY-MM-DDTHH:MM:SSZ>
//   sha256 <64 lower-case hex digits>
//   sig <standard base64, with padding, of the 64-byte signature>
//
// The signature covers every byte before the "sig" line. The last line may end in "\n"; nothing
// may follow it. Pure functions over bytes and text; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace dlaunch {

struct ReleaseEnvelope {
    static constexpr size_t max_bytes = 4096;
    static constexpr uint64_t max_seq = 9007199254740991;  // 2^53 - 1: exact in any JSON reader

    uint64_t seq = 0;
    // UTC seconds since 1970-01-01.
    int64_t expires = 0;
    std::string sha256;
    Bytes signature;
    // The four lines the signature covers, with their "\n".
    std::string signed_lines;

    // The envelope in `bytes`; nothing when it is malformed, with `why` saying what is wrong.
    static std::optional<ReleaseEnvelope> read(std::span<const uint8_t> bytes, std::string& why);
    // The four signed lines of an envelope with these fields (the fields are not checked).
    static std::string lines_to_sign(uint64_t seq, int64_t expires, const std::string& sha256);
    // The whole file: the signed lines and the line of their signature.
    static std::string write(const std::string& signed_lines, std::span<const uint8_t> signature);

    // True when the signature verifies under one of the raw Ed25519 public keys.
    bool signed_by_one_of(const std::vector<Bytes>& keys) const;

    // UTC seconds as "YYYY-MM-DDTHH:MM:SSZ", and back; the reading refuses any other form and
    // dates that do not exist (years 1970 to 9999).
    static std::string utc_text(int64_t utc_s);
    static std::optional<int64_t> parse_utc(std::string_view text);
};

}  // namespace dlaunch
