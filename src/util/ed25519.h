#pragma once
// Ed25519: checks detached signatures of downloaded content against a raw public key, and reads
// the base64 text in which such a key is configured. Pure functions over OpenSSL; safe on any
// thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/bytes.h"

namespace dlaunch {

class Ed25519 {
  public:
    static constexpr size_t public_key_size = 32;
    static constexpr size_t signature_size = 64;

    // True only when `signature` is a valid Ed25519 signature of exactly `message` under the
    // raw `public_key`. A key or signature of the wrong size, or a key OpenSSL refuses, is
    // simply false: the caller treats every such case as "not verified".
    static bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                       std::span<const uint8_t> signature);

    // Strict standard base64 (RFC 4648 alphabet, "=" padding optional, white space around the
    // text ignored). Nothing when any character is outside the alphabet, padding is misplaced
    // or the unused bits of the last character are not zero, so one key has one spelling.
    static std::optional<Bytes> base64_decode(std::string_view text);
};

}  // namespace dlaunch
