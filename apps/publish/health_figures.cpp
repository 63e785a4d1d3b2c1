/*
 * Counts start reports without keeping them as rows. A Tally gathers one group's counters, install
 * ids and boot times and turns them into Figures on request; Grouping keeps a Tally per release
 * and build, and HourlyGrouping keeps a Grouping per hour. The derived values (distinct installs,
 * median, merged totals) are worked out only when a result is asked for, so result() can be called
 * between adds.
 */
#include "publish/health_figures.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <utility>

namespace dlaunch::publish::health {

namespace {

// The standard normal quantile of 0.975: a two-sided 95% interval.
constexpr double kZ = 1.959963984540054;

// Nothing, not 0, when there is nothing to divide by, so callers can tell "no starts" from "no
// failures".
std::optional<double> rate(uint64_t part, uint64_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// Unlike p plus or minus an error, this stays useful for few trials and for extreme rates. 0
// failures in 10 starts give centre and half both about 0.139, so the interval is about [0,
// 0.278]: ten clean starts do not prove a rate near zero.
Interval wilson(uint64_t successes, uint64_t trials) {
    if (trials == 0) return {0, 1};
    const double n = static_cast<double>(trials);
    // Capping at the number of trials keeps p at most 1; above it, p * (1 - p) would be negative
    // and could make the square root NaN.
    const double p = static_cast<double>(std::min(successes, trials)) / n;
    const double z2 = kZ * kZ;
    const double denominator = 1 + z2 / n;
    const double centre = (p + z2 / (2 * n)) / denominator;
    const double half = kZ / denominator * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
    // At 0 and at every trial the bound is exact but rounding may cross it.
    return {std::clamp(centre - half, 0.0, 1.0), std::clamp(centre + half, 0.0, 1.0)};
}

// Takes its own copy because nth_element reorders the values.
std::optional<double> median(std::vector<int64_t> values) {
    if (values.empty()) return std::nullopt;
    const size_t mid = values.size() / 2;
    // Cheaper than a full sort. Afterwards nothing before mid is larger than values[mid], so for
    // an even count the lower middle value is the maximum of that front part. {40, 10, 30, 20}:
    // mid is 2, upper 30, lower 20, median 25.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                     values.end());
    const double upper = static_cast<double>(values[mid]);
    if (values.size() % 2 == 1) return upper;
    const double lower = static_cast<double>(
        *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)));
    return lower + (upper - lower) / 2;
}

std::optional<double> Figures::failed_rate() const {
    return rate(failed(), starts);
}
std::optional<double> Figures::unknown_rate() const {
    return rate(ended_unknown, starts);
}

// Every row counts as a start. An outcome other than the four below adds to starts alone, so the
// outcomes may sum to less than starts.
void Tally::add(const Row& r) {
    installs_.insert(r.install_id);
    ++counts_.starts;
    if (r.outcome == "healthy")
        ++counts_.healthy;
    else if (r.outcome == "crashed")
        ++counts_.crashed;
    else if (r.outcome == "ended_unknown")
        ++counts_.ended_unknown;
    else if (r.outcome == "rolled_back")
        ++counts_.rolled_back;
    // Reports without a boot time are left out of the median and do not count as 0.
    if (r.boot_ms) boot_ms_.push_back(*r.boot_ms);
}

// Install ids are united and boot times appended, because neither distinct counts nor medians can
// be combined from finished Figures: an install seen in both tallies must count once.
void Tally::merge(const Tally& other) {
    installs_.insert(other.installs_.begin(), other.installs_.end());
    counts_.starts += other.counts_.starts;
    counts_.healthy += other.counts_.healthy;
    counts_.crashed += other.counts_.crashed;
    counts_.ended_unknown += other.counts_.ended_unknown;
    counts_.rolled_back += other.counts_.rolled_back;
    boot_ms_.insert(boot_ms_.end(), other.boot_ms_.begin(), other.boot_ms_.end());
}

// counts_ never holds installs or the median itself; they are filled in on this copy.
Figures Tally::figures() const {
    Figures f = counts_;
    f.installs = installs_.size();
    f.median_boot_ms = median(boot_ms_);
    return f;
}

Figures figures(std::span<const Row> rows) {
    Tally t;
    for (const Row& r : rows) t.add(r);
    return t.figures();
}

// The sha256 must be equal; R can only rule a row out when both sides name one. Release 7 takes a
// row with its sha256 and no R, but not one with the same sha256 and R 8.
bool Release::matches(const Row& row) const {
    return row.sha256 == sha256 && (!row.release || !release || *row.release == *release);
}

Figures release_figures(std::span<const Row> rows, const Release& release) {
    Tally t;
    for (const Row& r : rows)
        if (release.matches(r)) t.add(r);
    return t.figures();
}

namespace {

ReleaseFigures figures_of(std::string role, const Release& release,
                          const std::map<std::string, Tally>& builds) {
    // The total is merged from the builds' tallies, not summed from their figures, so that
    // installs and median are right across builds.
    ReleaseFigures out{std::move(role), release, {}, {}};
    Tally all;
    for (const auto& [build, tally] : builds) {
        all.merge(tally);
        out.builds.push_back({build, tally.figures()});
    }
    out.all = all.figures();
    return out;
}

}  // namespace

Grouping::Grouping(Release candidate, std::optional<Release> base)
    : candidate_(std::move(candidate)), base_(std::move(base)) {}

void Grouping::add(const Row& r) {
    // The candidate is asked first, so a row that fits both pointers, such as one without R when
    // they share a sha256, counts once, for the candidate.
    Builds& builds = candidate_.matches(r)        ? of_candidate_
                     : base_ && base_->matches(r) ? of_base_
                                                  : others_[r.sha256][r.release];
    builds[r.build].add(r);
}

std::vector<ReleaseFigures> Grouping::result() const {
    std::vector<ReleaseFigures> out;
    out.push_back(figures_of("candidate", candidate_, of_candidate_));
    if (base_) out.push_back(figures_of("base", *base_, of_base_));
    // The newest R first, those without R last, each by sha256.
    std::map<std::pair<bool, uint64_t>, std::vector<ReleaseFigures>> earlier;
    for (const auto& [sha, by_release] : others_) {
        // A copy, since the folding below changes it while result() leaves the gathered reports as
        // they are.
        std::map<std::optional<uint64_t>, Builds> mine = by_release;
        // Reports without R count with the one R the others name for that sha256.
        if (mine.size() == 2 && mine.count(std::nullopt)) {
            // An empty optional sorts before every value, so of the two keys the last is the one
            // with an R. Keys {none, 7} fold into 7; with {none, 7, 9} the reports without R could
            // belong to either and keep their own entry.
            Builds& named = std::prev(mine.end())->second;
            for (const auto& [build, tally] : mine[std::nullopt]) named[build].merge(tally);
            mine.erase(std::nullopt);
        }
        // The key sorts entries with an R first (false before true), and ~ turns the largest R
        // into the smallest key, so 9 comes before 7. Releases with an equal key share a list,
        // filled in sha256 order.
        for (const auto& [r, builds] : mine)
            earlier[{!r, r ? ~*r : 0}].push_back(figures_of("earlier", {r, sha}, builds));
    }
    for (auto& [key, list] : earlier)
        for (ReleaseFigures& f : list) out.push_back(std::move(f));
    return out;
}

std::vector<ReleaseFigures> group(std::span<const Row> rows, const Release& candidate,
                                  const std::optional<Release>& base) {
    Grouping g(candidate, base);
    for (const Row& r : rows) g.add(r);
    return g.result();
}

HourlyGrouping::HourlyGrouping(Release candidate, std::optional<Release> base)
    : candidate_(std::move(candidate)), base_(std::move(base)) {}

// Division truncates toward zero, hence the correction for negative times: 7300 gives 7200, while
// -1 gives 0 and then -3600.
void HourlyGrouping::add(const Row& r) {
    // Floored, so a report before 1970 (a clock far off) still lands in its own hour.
    const int64_t hour = r.received / 3600 * 3600 - (r.received % 3600 < 0 ? 3600 : 0);
    // A Grouping is built from the pointer's releases only when the hour is new; later rows of
    // that hour reuse it.
    hours_.try_emplace(hour, candidate_, base_).first->second.add(r);
}

std::vector<HourlyRelease> HourlyGrouping::result() const {
    std::vector<HourlyRelease> out;
    // Holds positions in `out` and not pointers, because push_back may move the elements.
    std::map<std::pair<std::optional<uint64_t>, std::string>, size_t> index;
    for (const auto& [hour, grouping] : hours_) {
        for (const ReleaseFigures& f : grouping.result()) {
            const auto key = std::make_pair(f.release.release, f.release.sha256);
            // out.size() is taken before the push below, so a new key gets the position its
            // release is about to fill.
            auto [it, fresh] = index.try_emplace(key, out.size());
            if (fresh) out.push_back({f.release, {}, {}});
            HourlyRelease& h = out[it->second];
            h.hours.push_back({hour, f.all});
            for (const BuildFigures& b : f.builds) h.builds[b.build].push_back({hour, b.figures});
        }
    }
    return out;
}

}  // namespace dlaunch::publish::health
