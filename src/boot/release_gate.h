#pragma once
// The gate a signed release passes before its manifest is read, in this order: the envelope is
// well formed and verifies under one of the configured keys; it vouches for the SHA-256 of the
// manifest fetched with it; its seq is not below the highest this device accepted (and, when
// equal, vouches for the same manifest); it has not expired (with a grace for devices whose
// clock is off). An admitted release's seq and digest are committed to the key-value store
// ("release.seq", "release.seq_sha256") before anything is read from it, so a device never goes
// back to an older release however it is served. Main thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/track_envelope.h"

namespace dlaunch::release_gate {

// The raw Ed25519 keys of a "manifest_key" text: base64 keys separated by "," (a build ships
// the old and the new key while they rotate), white space around each ignored. Nothing, with
// `why` naming the faulty entry, when any entry is not the base64 of 32 bytes.
std::optional<std::vector<Bytes>> parse_keys(std::string_view text, std::string& why);

struct Refusal {
    // The check that failed: "malformed", "signature", "sha256", "seq" or "expires".
    std::string check;
    std::string detail;
};

// Admits the release of `manifest` under `envelope` at `now_utc_s`, recording it; or says
// which check refused it, recording nothing. A store that cannot be read or written is logged
// and taken as one that has seen no release (the signature and digest still hold).
std::optional<Refusal> admit(const std::vector<Bytes>& keys, std::span<const uint8_t> manifest,
                             std::span<const uint8_t> envelope, int64_t now_utc_s, int64_t grace_s);

// What a track envelope must name to be this device's: the game (empty: any, for an unsigned
// build without a game_id), the platform folder, the machine the launcher was built for and
// the track.
struct Device {
    std::string game, pf, target, track;
};

// The checks of a track envelope "_tracks/TRACK.sig", in this order: well formed ("malformed");
// signed by one of `keys` ("signature"); naming the device's "game", "pf", "target" and
// "track"; its seq not below the highest accepted for its track ("release.seq.track.<name>")
// and, when equal, the same signed bytes ("seq"); not expired beyond `grace_s` ("expires").
// Without keys (an unsigned build) only the form and the names are checked. Records nothing:
// record_track does once the manifest it chose has been checked too.
struct TrackCheck {
    std::optional<TrackEnvelope> envelope;
    std::optional<Refusal> refusal;
};
TrackCheck check_track(const std::vector<Bytes>& keys, std::span<const uint8_t> bytes,
                       size_t max_bytes, const Device& device, int64_t now_utc_s, int64_t grace_s);
// Who may sign a track envelope under a root of trust (util/trust_root.h): `threshold`
// distinct release keys sign a release; a halt key alone signs only a halt envelope, which
// carries "narrows <SHA-256 of the whole release-signed envelope it narrows>" and equals that
// one in every line but seq (one above), expires (no later), rollout (lower) and narrows.
struct Trust {
    std::vector<Bytes> release_keys;
    size_t threshold = 1;
    std::vector<Bytes> halt_keys;
    // The root's version and expiry: an expired root refuses every envelope ("expires").
    uint64_t root_version = 0;
    std::optional<int64_t> root_expires;
};
// check_track under the keys and threshold of a root of trust. A halt envelope needs the envelope
// it narrows: `narrowed`, the bytes of the device's stored envelope or of
// "_tracks/NAME.narrows.sig"; without them, or with other bytes, it is refused by the "narrows"
// check. The narrowed envelope must pass every check but seq (the device may have taken it
// already); the halt envelope passes them all.
TrackCheck check_track_under(const Trust& trust, std::span<const uint8_t> bytes, size_t max_bytes,
                             const Device& device, int64_t now_utc_s, int64_t grace_s,
                             std::optional<std::string_view> narrowed = std::nullopt);
// Whether an envelope read from `bytes` is a halt envelope under `trust` (its release keys
// fall short, it names what it narrows), so its narrowed envelope must be found first.
bool is_halt(const Trust& trust, const TrackEnvelope& e);
// Commits the envelope's seq and the digest of its signed bytes for its track, together; with
// `whole`, the envelope's bytes too (and those of the envelope a halt envelope narrows), which
// stay through --clear-cache.
void record_track(const TrackEnvelope& e, std::string_view whole = {},
                  std::string_view narrowed = {});
// The stored whole envelope of a track, empty when none.
std::string stored_track(std::string_view track);
// Checks every stored track envelope again under `trust` (a new root that dropped a key or
// raised the threshold): one it refuses is dropped with its high-water seq, so the new keys'
// lower seqs pass again, and the releases it chose stop being the track's current and good
// ones. Returns the tracks dropped.
std::vector<std::string> recheck_tracks(const Trust& trust);
// The store keys of a track's highest accepted seq and the SHA-256 of its signed bytes.
std::string track_seq_key(std::string_view track);
std::string track_seq_sha_key(std::string_view track);

}  // namespace dlaunch::release_gate
