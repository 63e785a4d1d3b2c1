#pragma once
// Release tracks of a content folder. A track points at releases through its signed envelope
// "_tracks/NAME.sig" (util/track_envelope.h): a candidate, the share of the devices that take it
// and the base the others keep. Every command that moves a pointer (publish, rollout, halt,
// promote, rollback, resign) holds flock on "_tracks/NAME.lock" from reading the current
// envelope to writing the next, so two writers never give two envelopes one seq, and writes the
// envelope atomically after everything it names is in place, with a copy in
// "_history/tracks/NAME/SEQ.sig" (never served). The production track's release
// for everyone is also kept as "_versionh" with a version-1 "_versionh.sig", for launchers that
// read no track. The game a folder's envelopes name is kept in "_releases/game", the machine in
// "_releases/target". Failures throw std::runtime_error naming the operation and the file.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/track_envelope.h"

namespace dlaunch::publish {

inline constexpr std::string_view kProduction = "production";
// The default expiry of an envelope that stages a release (and of rollout and promote): a CDN
// may hold a halt back until the envelope it keeps expires.
inline constexpr int32_t kStagedExpiryDays = 7;
inline constexpr int32_t kExpiryDays = 30;

// "12.5" as basis points (1250): 0 to 100 with up to two decimals; nothing for anything else.
std::optional<uint32_t> basis_points(std::string_view percent);
// Basis points as a percentage: "12.5%", "100%".
std::string percent_text(uint32_t basis_points);

// Holds flock on "_tracks/NAME.lock" of `dir` ("DIR/" form) while it lives.
class TrackLock {
  public:
    TrackLock(const std::string& dir, const std::string& track);
    ~TrackLock();
    TrackLock(const TrackLock&) = delete;
    TrackLock& operator=(const TrackLock&) = delete;

  private:
    int fd_ = -1;
};

// The envelope of `track`, or nothing when there is none; a malformed one throws.
std::optional<TrackEnvelope> read_track(const std::string& dir, const std::string& track);
// The release an envelope gives every device: its candidate at full rollout, else its base.
const TrackEnvelope::Pointer& for_everyone(const TrackEnvelope& e);
// Every release the tracks' envelopes name.
std::set<uint64_t> named_releases(const std::string& dir);

// What a folder's envelopes are bound to: the game (nothing before the first track envelope)
// and the machine. The platform folder is the folder's own name.
std::optional<std::string> stored_game(const std::string& dir);
std::optional<std::string> stored_target(const std::string& dir);
std::string platform_folder(const std::string& dir);

// A track's next pointer.
struct Pointing {
    std::string track;
    TrackEnvelope::Pointer candidate;
    uint32_t rollout = TrackEnvelope::full_rollout;
    std::optional<TrackEnvelope::Pointer> base;
};
// Where the envelope's game and machine come from, and how it is signed.
struct Signer {
    EVP_PKEY* key = nullptr;
    std::string game;
    std::string target;
    std::optional<int32_t> expires_in_days;  // by default 7 for a staged pointer, else 30
    std::optional<uint64_t> v1_seq;          // the seq of a new "_versionh.sig"
    // Further release keys, each adding a "sig KEY SIGNATURE" line: a root of trust may ask
    // for several.
    std::vector<EVP_PKEY*> co_signers;
    // `key` is a halt key of the root of trust: it signs only a halt envelope, which narrows the
    // track's release-signed envelope (kept as "_tracks/NAME.narrows.sig") to rollout 0.
    bool halt_key = false;
    // The envelope's "update" line: "optional", "mandatory", "" for none; nothing keeps the
    // current envelope's.
    std::optional<std::string> update = std::nullopt;
};
// Under the track's lock, with `current` its envelope read under it: writes the patch index for
// every release named before and after, for production the version-1 files when the release
// for everyone changes, and then the next envelope (seq one past current's), naming the digest
// files of its candidate and base ("digests", "base_digests") where they have one. Stores the game
// and machine on the first envelope of the folder. Returns a line per file it wrote.
std::string point_track(const std::string& dir, const std::optional<TrackEnvelope>& current,
                        const Pointing& next, const Signer& signer);

// The pointer moves after a publish: each reads the current envelope under the track's lock.
// The same candidate to `rollout` basis points (full: the base goes). Refused, naming rollback,
// for a track without a base.
std::string rollout(const std::string& dir, const std::string& track, uint32_t rollout,
                    const Signer& signer);
// The halt of an automatic watch: as rollout(dir, track, 0) when, under the lock, the track still
// stages `candidate` to some devices; nothing, and nothing written, when someone else moved it.
std::optional<std::string> halt_staged(const std::string& dir, const std::string& track,
                                       const TrackEnvelope::Pointer& candidate,
                                       const Signer& signer);
// When `e`'s candidate became the track's candidate: the time the earliest envelope of the
// unbroken run of "_history/tracks/NAME/SEQ.sig" naming it up to e's seq was written (every
// envelope the publisher writes is kept there, never served); nothing without that history.
std::optional<int64_t> candidate_since(const std::string& dir, const TrackEnvelope& e);
// The release `from` gives everyone (or its candidate) becomes `to`'s candidate at `rollout`.
std::string promote(const std::string& dir, const std::string& from, const std::string& to,
                    bool candidate, uint32_t rollout, const Signer& signer, int32_t patch_depth);
// Release R for everyone on `track`; refused when its manifest or a module file is gone. In a
// folder without a game: "_versionh" and its version-1 envelope only.
std::string rollback(const std::string& dir, const std::string& track, uint64_t to,
                     const Signer& signer, int32_t patch_depth);
// Every track envelope under a new seq and expiry, its other lines kept (its "update" line too,
// unless `update` says it) but the digests lines, named anew from the releases' digest files,
// and the version-1 envelope under its next seq.
std::string resign(const std::string& dir, EVP_PKEY* key, std::optional<int32_t> expires_in_days,
                   const std::vector<EVP_PKEY*>& co_signers = {},
                   const std::optional<std::string>& update = std::nullopt);

// The fields of a track envelope file, a line each, and whether a file is one.
bool is_track_envelope(const std::string& file);
std::string track_fields(const std::string& file);

}  // namespace dlaunch::publish
