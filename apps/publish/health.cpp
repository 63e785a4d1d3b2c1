/*
 * Builds the whole output of the health command as one string. The track's envelope in the folder
 * decides which releases are compared and which reports are in scope; read_reports then feeds each
 * row to a Grouping, whose figures go either to track_json or to a Table laid out below. The
 * folder and the envelope are checked before any report is read, so a wrong folder or track name
 * fails early.
 */
#include "publish/health.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "publish/health_json.h"
#include "publish/health_reports.h"
#include "publish/releases.h"
#include "publish/tracks.h"
#include "util/release_envelope.h"

namespace dlaunch::publish::health {

namespace {

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The rate is a fraction: 0.0123 prints as "1.23%". A missing rate prints "-", so a release
// without starts is not mistaken for one that never failed.
std::string percent(std::optional<double> rate) {
    if (!rate) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f%%", *rate * 100);
    return b;
}

std::string milliseconds(std::optional<double> ms) {
    if (!ms) return "-";
    char b[32];
    // Boot times are whole numbers, so their median is whole or ends in .5: 812 prints as "812",
    // the middle of 812 and 813 as "812.5".
    std::snprintf(b, sizeof b,
                  *ms == static_cast<double>(static_cast<int64_t>(*ms)) ? "%.0f" : "%.1f", *ms);
    return b;
}

// A table whose columns are as wide as their widest cell; text to the left, numbers right.
class Table {
  public:
    // One flag per column, true for right-aligned. A row's cells index both these flags and the
    // widths, so a row must not have more cells than there are flags.
    explicit Table(std::vector<bool> right) : right_(std::move(right)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string text() const {
        std::vector<size_t> width(right_.size(), 0);
        // Widths need every row, which is why add() only stores them and the text is made in a
        // second pass.
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
        std::string out;
        for (const auto& row : rows_) {
            std::string line;
            for (size_t i = 0; i < row.size(); ++i) {
                const std::string pad(width[i] - row[i].size(), ' ');
                if (i > 0) line += "  ";
                line += right_[i] ? pad + row[i] : row[i] + pad;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        return out;
    }

  private:
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

// A release's line (`r` given) or one of its builds' lines below it.
std::vector<std::string> cells(const std::string& role, const Release* r, const std::string& build,
                               const Figures& f) {
    // Without starts this interval is [0, 1], which says nothing about the release, so its cell
    // below shows "-" instead.
    const Interval i = f.failed_interval();
    // Both stay empty on a build's line, which leaves those cells blank under the release they
    // belong to; "-" is kept for a release whose R or sha256 is not known.
    std::string release, sha;
    if (r) {
        release = r->release ? std::to_string(*r->release) : "-";
        sha = r->sha256.empty() ? "-" : r->sha256.substr(0, 12);
    }
    // The order must match the header row and the alignment flags in report(); a new column has to
    // be added in all three places.
    return {role,
            release,
            sha,
            build,
            std::to_string(f.installs),
            std::to_string(f.starts),
            std::to_string(f.healthy),
            std::to_string(f.crashed),
            std::to_string(f.ended_unknown),
            std::to_string(f.rolled_back),
            percent(f.failed_rate()),
            f.starts ? "[" + percent(i.low) + ", " + percent(i.high) + "]" : "-",
            percent(f.unknown_rate()),
            milliseconds(f.median_boot_ms)};
}

std::string pointer_text(const TrackEnvelope::Pointer& p) {
    return "release " + std::to_string(p.release) + " (" + p.sha256.substr(0, 12) + ")";
}

}  // namespace

std::string report(const std::string& file, const std::string& dir, const std::string& track,
                   std::optional<int64_t> since_hours, bool json) {
    require_folder(dir, "Refused to count the reports of");
    const std::optional<TrackEnvelope> e = read_track(dir, track);
    if (!e)
        throw std::runtime_error("Refused to count the reports of '" + dir + "': it has no track " +
                                 track + " (_tracks/" + track + ".sig)");
    // Read once, so the start of the period and the "now" of the JSON agree. With since_hours 24
    // the scope begins 86400 seconds before it.
    const int64_t now = now_utc_s();
    const Scope scope = track_scope(
        *e, since_hours ? std::optional<int64_t>(now - *since_hours * 3600) : std::nullopt);
    Grouping grouping(candidate_of(*e), base_of(*e));
    // Rows are counted as they are read and not collected, so memory grows with the distinct
    // installs and boot times, not with whole rows.
    read_reports(file, scope, [&](const Row& r) { grouping.add(r); });
    const std::vector<ReleaseFigures> all = grouping.result();

    if (json) return track_json(*e, scope, now, all).dump(2) + "\n";

    std::string out = "track " + track + " seq " + std::to_string(e->seq) + ": candidate " +
                      pointer_text(e->release) + " at " + percent_text(e->rollout);
    if (e->base) out += ", base " + pointer_text(*e->base);
    out += "\n";
    // track_scope hands the time through unchanged, so scope.since is set exactly when since_hours
    // is, and reading *since_hours here is valid.
    out += scope.since ? "reports received since " + ReleaseEnvelope::utc_text(*scope.since) +
                             " (the last " + std::to_string(*since_hours) + " hours)\n"
                       : std::string("every report received\n");
    Table table(
        {false, true, false, false, true, true, true, true, true, true, true, false, true, true});
    table.add({"role", "release", "sha256", "build", "installs", "starts", "healthy", "crashed",
               "unknown", "rolled_back", "failed", "95% interval", "unknown_rate", "boot_ms"});
    // The first line of a release counts all its builds together. Its installs can be fewer than
    // the sum of the lines below, since one install may have reported from several builds.
    for (const ReleaseFigures& r : all) {
        table.add(cells(r.role, &r.release, "(all)", r.all));
        for (const BuildFigures& b : r.builds)
            table.add(cells("", nullptr, b.build.empty() ? "(none)" : b.build, b.figures));
    }
    return out + table.text();
}

}  // namespace dlaunch::publish::health
