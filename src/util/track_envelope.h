#pragma once
// TrackEnvelope: the signed pointer "_tracks/NAME.sig" of a release track. It binds itself to
// one game, platform folder, machine and track, so one key can sign several of them without one
// replaying into another, and names the track's candidate release, the share of the devices
// that take it (in basis points) and the base release the others keep. UTF-8 text, "\n" after
// every line, the fixed lines in this order:
//
//   dlaunch-release 2
//   game <1 to 64 of a-z 0-9 . _ ->
//   pf <platform folder>
//   target <machine the modules are built for>
//   track <1 to 32 of a-z 0-9 _ -, starting with a letter or digit>
//   seq <1 to 9007199254740991>
//   expires <UTC, YYYY-MM-DDTHH:MM:SSZ>
//   release <R> <64 lower-case hex: SHA-256 of release R's manifest>
//   rollout <0 to 10000>
//   base <R> <64 hex>                    (required below 10000, absent at 10000)
//   KEY VALUE                            (extension lines: KEY [a-z][a-z0-9_]*, not a fixed
//                                         name, each at most once; VALUE 1 to 256 of ! to ~)
//   digests <64 hex>                     (extensions read here: the SHA-256 of the candidate's
//   base_digests <64 hex>                 and of the base's digest file, util/release_digests.h;
//                                         base_digests only with a base line)
//   sig <base64 signature>
//   sig <base64 public key> <base64 signature>   (any number, over the same bytes)
//
// Numbers are decimal without sign or leading zero. The signature covers every byte before the
// first line that starts with "sig ". Pure functions over bytes and text; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace dlaunch {

struct TrackEnvelope {
    static constexpr uint64_t max_number = 9007199254740991;  // 2^53 - 1, as the seq of v1
    static constexpr uint32_t full_rollout = 10000;
    static constexpr size_t max_extension_value = 256;

    struct Pointer {
        uint64_t release = 0;
        std::string sha256;
        bool operator==(const Pointer&) const = default;
    };
    struct KeyedSignature {
        Bytes key;
        Bytes signature;
    };

    std::string game, pf, target, track;
    uint64_t seq = 0;
    // UTC seconds since 1970-01-01.
    int64_t expires = 0;
    // The candidate.
    Pointer release;
    uint32_t rollout = full_rollout;
    // Present exactly when rollout is below full_rollout.
    std::optional<Pointer> base;
    // In the order written.
    std::vector<std::pair<std::string, std::string>> extensions;

    // Filled by read: the bytes the signatures cover, the first (unkeyed) signature and the
    // keyed ones after it.
    std::string signed_lines;
    Bytes signature;
    std::vector<KeyedSignature> keyed;

    // The envelope in `bytes` (at most `max_bytes` of them); nothing when it is malformed, with
    // `why` saying what is wrong.
    static std::optional<TrackEnvelope> read(std::span<const uint8_t> bytes, size_t max_bytes,
                                             std::string& why);
    // The signed lines of these fields, extensions included (the fields are not checked).
    std::string lines_to_sign() const;
    // The whole file: the signed lines and the line of their signature.
    static std::string write(const std::string& signed_lines, std::span<const uint8_t> signature);

    // True when the first signature, or a keyed one whose key is among `keys`, verifies under
    // one of the raw Ed25519 public keys.
    bool signed_by_one_of(const std::vector<Bytes>& keys) const;
    // How many distinct keys of `keys` signed it: each keyed signature by its own key, the first
    // one by whichever of `keys` verifies it; a key counts once however often it signed.
    size_t signers_among(const std::vector<Bytes>& keys) const;
    // The value of an extension line, or nothing.
    std::optional<std::string> extension(std::string_view key) const;
    // The extension line "update": "optional" lets a device run the release it has while the
    // chosen one downloads in the background; absent or "mandatory" (or anything else): the
    // device boots the chosen release, downloading it first.
    static constexpr std::string_view update_key = "update";
    bool optional_update() const { return extension(update_key) == "optional"; }
    // Sets the "update" line to `value`, or removes it for an empty value.
    void set_update(std::string_view value);
    // The release a device of `bucket` (0 to 9999) takes: the candidate when bucket < rollout.
    const Pointer& chosen(uint32_t bucket) const;

    static bool valid_track(std::string_view name);
    static bool valid_game(std::string_view name);
};

// The rollout bucket of an install for a candidate, 0 to 9999: the first 8 bytes of
// SHA-256(install_id + ":" + candidate_sha256), big-endian, modulo 10000. Other tools compute
// the same, so it never changes.
uint32_t rollout_bucket(std::string_view install_id, std::string_view candidate_sha256);

}  // namespace dlaunch
