#pragma once
// The start report: one event per start of dlaunch, for the studio's figures of adoption and
// failures per release (README "Fleet health"). Made only when the host setting "report_url" is
// set. The event of the running start is kept in the key-value store ("report.open") from the
// boot's first step, filled in as the boot learns its release, and queued (report_queue) once
// its outcome is final: at once for a version error, a roll-back, a healthy start, a clean stop
// or a failed step; at the next start for a start that ended with a crash mark (crashed) or
// without one (ended unknown), or while a network or storage error showed (that error). The
// start counter "report.n" is never reused and survives --clear-cache. Every change is one
// transaction of the store, so a kill keeps the whole change or none of it; a store that cannot
// be written is logged and the event lost. Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "boot/release_book.h"

namespace dlaunch {

namespace engine {
class KeyValueStore;
}

struct StartReport {
    std::string install_id;
    uint64_t n = 0;
    // Null for the version-1 files.
    std::optional<std::string> track;
    std::optional<uint64_t> envelope_seq, release;
    // The release's manifest digest; null before the boot read one.
    std::optional<std::string> sha256;
    std::optional<bool> in_rollout;
    std::string build, pf;
    // Empty while not final; a network or storage error shown so far may stand in it.
    std::string outcome;
    // "online", "fallback", "v1", "offline", "deferred", "ready"; null before the boot chose a
    // release.
    std::optional<std::string> path;
    // The release that ran in place of the refused one (rolled_back).
    std::optional<uint64_t> booted_release;
    std::optional<int64_t> boot_ms;
    uint64_t bytes_downloaded = 0, bytes_saved_by_patches = 0, files_fetched = 0;
    // The files downloaded from each content root of the run, by root; null when empty.
    std::map<std::string, uint64_t> roots;
    int64_t time = 0;  // UTC seconds of the start

    // The event's JSON object (outcome included, null when empty).
    std::string to_json() const;
    // The event of `text`, or nothing when it is not one (a torn or foreign value).
    static std::optional<StartReport> from_json(std::string_view text);
};

namespace start_report {

// Whether reports are made: "report_url" is set.
bool enabled();
// The address the queue is sent to, "" when none.
std::string url();

// A start begins: the event of an earlier start still open is settled (ReleaseBook knows how
// it ended) and queued, and this start's event is opened with the next n. Nothing without
// report_url.
void begin();
// The start's release is chosen: its origin, the digest of its manifest and how it came. A
// roll-back (`refused` the release refused as bad, its number `refused_release`) is final: the
// event is queued with the refused release and booted_release the one that runs.
struct Chosen {
    std::string sha256;
    ReleaseOrigin origin;
    bool fallback = false;
    std::string refused;
    uint64_t refused_release = 0;
    uint64_t bytes_downloaded = 0, bytes_saved_by_patches = 0, files_fetched = 0;
    // The files downloaded from each content root of the run.
    std::map<std::string, uint64_t> roots = {};
    // The path when it is none of those ("offline", "deferred", "ready").
    std::string path{};
};
void release_chosen(const Chosen& c);
// The game's entry point is about to be called: the boot's milliseconds since process start.
void entering();
// An error window shows: t as Dlaunch::setError2 takes it. A version error is final; a network
// or storage error stands until the start goes on or ends.
void error_shown(int32_t t);
// The running start's outcome is final (healthy, stopped, crashed): queued, within the
// caller's transaction of `s` when given.
void finish(engine::KeyValueStore& s, std::string_view outcome);
// Inside ReleaseBook's settling transaction: the open event of an earlier process ended with
// `outcome` (crashed or ended_unknown when its release start was open; nothing when none was:
// the error it showed, else ended_unknown) and is queued.
void settle_earlier(engine::KeyValueStore& s, std::optional<std::string_view> outcome);

// Sending is allowed from now on (the entry point returned, an error window shows): a routine
// on the frame host steps the sender while the queue holds events.
void allow_sending();

// The milliseconds since the process started.
int64_t process_ms();

}  // namespace start_report

}  // namespace dlaunch
