#pragma once
// ReleaseBook: what this device knows of the releases it started, so a release that keeps
// crashing the game is dropped for the last one that ran well. A release is named by the SHA-256
// of the exact `_versionh` bytes it was read from; each started release's manifest is saved in
// the cache as `_d/_releases/<digest>`. The records are kept per release track: those of the
// track in use (use_track) live under "release.track.<name>." in the key-value store, those of
// the version-1 files (no track) under "release.":
//   current                    the release of the latest start of the track
//   good                       the latest release of the track whose start was healthy
//   version.<digest>           its version text
//   number.<digest>            its release number R (tracks only)
//   crashes.<digest>           its starts since it was last healthy that crashed
//   unknown.<digest>           and those that ended unknown
//   bad.<digest>               "1" once it failed too many starts
//   seq, rollout, bucket       the latest start's track envelope: its seq, its rollout and the
//                              device's bucket of its staged candidate (absent when none)
// and, for the whole device:
//   release.open               "<digest> <start id>[ <track>]": the start not yet healthy nor
//                              taken back
//   release.track, release.game  the track and game of the latest start (absent: no track)
// How an open start of an earlier process ended is read from the crash mark file
// (`crash_mark` beside the store, engine/crash_mark.h): a mark of that start says it crashed; no
// mark says it ended unknown (killed, power lost); a clean stop had taken it back. The next start
// settles it into the counts of its own track. Every change of the records is one transaction,
// so a kill never leaves half of one. A store that cannot be read or written is logged and taken
// as one that knows nothing. Main thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/export.h"
#include "util/bytes.h"

namespace dlaunch {

namespace engine {
class KeyValueStore;
}

// Where a start's release came from: its track envelope and the device's choice in it.
struct ReleaseOrigin {
    std::string track;  // empty: the version-1 files, bound to no track
    std::string game;
    uint64_t envelope_seq = 0;
    uint64_t release = 0;  // R
    uint32_t rollout = 10000;
    // The device's bucket of the staged candidate; none when the track stages none.
    std::optional<uint32_t> bucket;
    bool in_rollout() const { return !bucket || *bucket < rollout; }
};

class DLAUNCH_EXPORT ReleaseBook {
  public:
    static std::string digest_of(std::span<const uint8_t> manifest);
    // A release as records name it: "version" (the first 12 hex digits of its digest).
    static std::string name(const std::string& version, const std::string& digest);
    // The folder of the saved manifests: E_ini::rootData + "_releases/".
    static std::string saved_dir();
    // The saved manifest of `digest`, or nothing.
    static std::optional<Bytes> saved_manifest(const std::string& digest);
    // The digests of every saved manifest.
    static std::vector<std::string> saved();

    using Origin = ReleaseOrigin;
    // The track whose records are read and written from now on (empty: the version-1 files').
    static void use_track(const std::string& track);
    static const std::string& track();
    // The track and game of the latest start, whatever track is in use (empty: none).
    static std::string last_track();
    static std::string last_game();
    // The latest start's envelope as the track in use recorded it (track and game of that
    // track; release 0 when unknown).
    static Origin last_origin();
    // The release number R of `digest` on the track in use, 0 when not recorded.
    static uint64_t number(const std::string& digest);
    // "track T seq S release R, in the rollout (bucket B of 2500)"; empty without a track.
    static std::string describe(const Origin& o);

    static std::string current();
    static std::string good();
    static std::string version(const std::string& digest);
    // The starts of a release since it was last healthy that count against it: the records'
    // and an open start of an earlier process as the crash mark file tells it ended.
    struct FailedStarts {
        int32_t crashed = 0;  // by a fatal signal, or a failure the boot saw (fail_start)
        int32_t unknown = 0;  // neither a crash nor a clean stop
    };
    static FailedStarts failed_starts(const std::string& digest);
    // Whether those are too many: `max_failed_starts` crashes, or `max_failed_starts` + 2 starts
    // that crashed or ended unknown (a player's swipe or an out-of-memory kill is a weaker sign).
    static bool too_many(const FailedStarts& f, int32_t max_failed_starts);
    static bool bad(const std::string& digest);
    static void mark_bad(const std::string& digest);

    // A start of `digest` begins: its manifest saved (atomically); the open start of an earlier
    // process settled, this one recorded as the open one with its release as the current one
    // and its version, in one commit; the crash mark file armed for it: all before any of its
    // modules loads.
    static void begin_start(const std::string& digest, const std::string& version,
                            std::span<const uint8_t> manifest, const Origin& origin = {});
    // Settles the open start of an earlier process now, inside the caller's transaction of `s`,
    // as begin_start would: into the counts of its track, and its start report (start_report)
    // queued with how it ended.
    static void settle_earlier(engine::KeyValueStore& s);
    // Whether begin_start ran in this process and the start is neither healthy nor taken back.
    static bool start_open();
    // The three below also queue the start's report with that outcome (healthy, stopped,
    // crashed), in the same transaction.
    // The open start is healthy: its release becomes the good one, its tries 0. Returns the
    // good release before it (maybe the same, maybe none), or nothing when no start was open.
    static std::optional<std::string> mark_healthy();
    // The open start was stopped cleanly before it was healthy: its try does not count.
    static void take_back_try();
    // The open start is known to have failed (its entry point threw, a module was refused): it
    // counts as a crash.
    static void fail_start();
    // The file of the crash marks.
    static std::string crash_mark_file();

    // The releases in `digests` of `track` stop being its current and its good one, inside the
    // caller's transaction of `s`: their envelope was signed by a key the root of trust no
    // longer trusts, so neither the crash-loop fall-back nor a start without the network may
    // boot them.
    static void disown(engine::KeyValueStore& s, const std::string& track,
                       const std::vector<std::string>& digests);

    // Forgets every release record of every track but the signed-release high-water marks
    // (release.seq, release.seq_sha256 and the per-track release.seq.track.<name>,
    // release.seq_sha256.track.<name>), which must survive so that no older release is taken
    // again, the stored track envelopes (release.envelope.track.<name>,
    // release.narrowed.track.<name>), the roots of trust (trust.*) and the install id.
    static void forget_all();
};

}  // namespace dlaunch
