#pragma once
// TrustRoot: a version of the root of trust "_root/N.root", which names the keys that sign
// releases (with how many must sign one), the keys that may only halt a rollout, and the
// offline root keys that sign the next version. A device trusts the first version its build
// names and walks the chain N -> N+1 from there. UTF-8 text, at most 16 KiB, "\n" after every
// line, the lines in this order:
//
//   dlaunch-root 1
//   version <1 to 9007199254740991>
//   expires <UTC, YYYY-MM-DDTHH:MM:SSZ>
//   root-threshold <1 to the number of root keys>
//   root-key <base64 raw 32-byte Ed25519 public key>      (1 to 16)
//   release-threshold <1 to the number of release keys>
//   release-key <base64 key>                              (1 to 16)
//   halt-key <base64 key>                                 (0 to 16)
//   sig <base64 key> <base64 signature>                   (1 or more, each key once)
//
// A key belongs to one role only and appears once in it. The signatures cover every byte before
// the first "sig" line. Pure functions over bytes and text; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace dlaunch {

struct TrustRoot {
    static constexpr size_t max_bytes = 16384;
    static constexpr size_t max_keys = 16;
    static constexpr uint64_t max_version = 9007199254740991;

    struct Signature {
        Bytes key;
        Bytes signature;
    };

    uint64_t version = 0;
    // UTC seconds since 1970-01-01.
    int64_t expires = 0;
    uint32_t root_threshold = 1;
    std::vector<Bytes> root_keys;
    uint32_t release_threshold = 1;
    std::vector<Bytes> release_keys;
    std::vector<Bytes> halt_keys;

    // Filled by read.
    std::string signed_lines;
    std::vector<Signature> signatures;

    // The root in `bytes`; nothing when it is malformed, with `why` saying what is wrong.
    static std::optional<TrustRoot> read(std::span<const uint8_t> bytes, std::string& why);
    // The signed lines of these fields (the fields are not checked).
    std::string lines_to_sign() const;
    // The whole file: the signed lines and a sig line per signature.
    static std::string write(const std::string& signed_lines,
                             const std::vector<Signature>& signatures);

    // How many distinct keys of `keys` have a signature here that verifies.
    size_t signed_by(const std::vector<Bytes>& keys) const;
    // What stops this root from being trusted as a device's first: each signature by one of its
    // root keys, and root-threshold of them verified. Nothing when it holds.
    std::optional<std::string> self_check() const;
    // What stops `next` from following `prev`: its version is not exactly prev's + 1, a
    // signature by a key of neither, or fewer than root-threshold verified signatures of prev's
    // root keys or of its own. Nothing when it follows.
    static std::optional<std::string> follows(const TrustRoot& prev, const TrustRoot& next);
    // Whether `next` takes power away from what `prev` let sign: a release or halt key gone, or
    // the release threshold raised. Envelopes accepted under prev must then be checked again.
    static bool narrows(const TrustRoot& prev, const TrustRoot& next);
};

}  // namespace dlaunch
