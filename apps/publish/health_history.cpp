/*
 * Rebuilds what happened to a track from the envelope files kept for it. track_history first notes
 * when the other tracks named each release, then walks this track's envelopes in seq order and has
 * change_kind name the step from each one to the next. Missing folders read as empty, while an
 * envelope file that cannot be parsed throws.
 */
#include "publish/health_history.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "io/ufile.h"

namespace dlaunch::publish::health {

namespace fs = std::filesystem;

namespace {

// What launchers accept by default (max_signature_bytes), as the publisher writes.
constexpr size_t kMaxEnvelopeBytes = 4096;

// The file clock's epoch is not fixed by the standard, so the time is converted to the system
// clock before it is counted in seconds since 1970.
int64_t utc_seconds(fs::file_time_type t) {
    using namespace std::chrono;
    return duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

// A positive decimal number as a file name would carry it: "12" passes; "", "0", "012" and "12a"
// do not.
bool digits(const std::string& s) {
    return !s.empty() && s.size() <= 16 && s[0] != '0' &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Kept {
    int64_t time;
    TrackEnvelope envelope;
};

// One track's kept envelopes by seq.
std::map<uint64_t, Kept> kept_envelopes(const std::string& folder) {
    // Keyed by number, so seq 9 comes before 10, which neither the directory's order nor sorted
    // file names would give.
    std::map<uint64_t, Kept> out;
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(folder, ec)) {
        const std::string name = d.path().filename().string();
        if (!name.ends_with(".sig") || !digits(name.substr(0, name.size() - 4))) continue;
        std::optional<TrackEnvelope> e = read_envelope_file(d.path().string());
        const int64_t time = utc_seconds(fs::last_write_time(d.path()));
        // The seq inside the envelope is the key; the file name only decides whether the file is
        // looked at.
        if (e) out.insert_or_assign(e->seq, Kept{time, std::move(*e)});
    }
    return out;
}

}  // namespace

std::optional<TrackEnvelope> read_envelope_file(const std::string& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::string why;
    std::optional<TrackEnvelope> e =
        TrackEnvelope::read(Ufile::ReadAllBytes(file), kMaxEnvelopeBytes, why);
    if (!e) throw std::runtime_error("Failed to read the track envelope '" + file + "': " + why);
    return e;
}

std::vector<std::string> track_names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir + "_tracks/", ec)) {
        const std::string n = d.path().filename().string();
        // The last four characters are ".sig"; what is left must be a valid track name, so other
        // files in the folder are skipped.
        if (n.ends_with(".sig") && TrackEnvelope::valid_track(n.substr(0, n.size() - 4)))
            out.push_back(n.substr(0, n.size() - 4));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The order of the tests matters, since the first that fits gives the name.
std::string change_kind(const std::optional<TrackEnvelope>& before, const TrackEnvelope& after,
                        bool named_elsewhere) {
    if (!before) return named_elsewhere ? "promote" : "publish";
    if (after.release == before->release) {
        // Tested before the halt: a track already at rollout 0 that is only signed again is a
        // "resign", not a second halt. With the same candidate, going from 5 to 25 is "widen",
        // from 25 to 5 "narrow" and from 25 to 0 "halt".
        if (after.rollout == before->rollout && after.base == before->base) return "resign";
        if (after.rollout == 0) return "halt";
        return after.rollout > before->rollout ? "widen" : "narrow";
    }
    // What devices outside the rollout had: the base, or the candidate itself when there was no
    // base. With candidate 12 over base 10 before, a new candidate 9 is a rollback, but 11 is not,
    // though it is older than 12.
    const TrackEnvelope::Pointer& everyone = before->base ? *before->base : before->release;
    if (after.release.release < everyone.release) return "rollback";
    return named_elsewhere ? "promote" : "publish";
}

std::vector<Change> track_history(const std::string& dir, const std::string& track) {
    const std::string root = dir + "_history/tracks/";
    // When each release was first named by each other track: a promote's candidate was.
    std::map<std::string, int64_t> first_elsewhere;  // sha256 to time
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(root, ec)) {
        if (d.path().filename() == track ||
            !TrackEnvelope::valid_track(d.path().filename().string()))
            continue;
        for (const auto& [seq, k] : kept_envelopes(d.path().string())) {
            // Files are visited by seq, but the earliest file time is wanted, so a later visit may
            // still lower it.
            auto [it, fresh] = first_elsewhere.try_emplace(k.envelope.release.sha256, k.time);
            if (!fresh) it->second = std::min(it->second, k.time);
        }
    }
    std::vector<Change> out;
    std::optional<TrackEnvelope> before;
    for (auto& [seq, k] : kept_envelopes(root + track)) {
        const auto named = first_elsewhere.find(k.envelope.release.sha256);
        // Only a naming at or before this envelope's time counts. A release put on this track at
        // time 100 and on another at 200 stays a "publish" here.
        const bool elsewhere = named != first_elsewhere.end() && named->second <= k.time;
        std::string kind = change_kind(before, k.envelope, elsewhere);
        // Copied before the next line moves the envelope away; swapping the two would compare the
        // next change with a moved-from envelope.
        before = k.envelope;
        out.push_back({k.time, std::move(kind), std::move(k.envelope)});
    }
    return out;
}

}  // namespace dlaunch::publish::health
