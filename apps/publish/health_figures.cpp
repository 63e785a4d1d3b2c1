#include "publish/health_figures.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

namespace dlaunch::publish::health {

namespace {

// The standard normal quantile of 0.975: a two-sided 95% interval.
constexpr double kZ = 1.959963984540054;

std::optional<double> rate(uint64_t part, uint64_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

Interval wilson(uint64_t successes, uint64_t trials) {
    if (trials == 0) return {0, 1};
    const double n = static_cast<double>(trials);
    const double p = static_cast<double>(std::min(successes, trials)) / n;
    const double z2 = kZ * kZ;
    const double denominator = 1 + z2 / n;
    const double centre = (p + z2 / (2 * n)) / denominator;
    const double half = kZ / denominator * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
    // At 0 and at every trial the bound is exact but rounding may cross it.
    return {std::clamp(centre - half, 0.0, 1.0), std::clamp(centre + half, 0.0, 1.0)};
}

std::optional<double> median(std::vector<int64_t> values) {
    if (values.empty()) return std::nullopt;
    const size_t mid = values.size() / 2;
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

Figures figures(std::span<const Row> rows) {
    Figures f;
    std::set<std::string> installs;
    std::vector<int64_t> boot;
    for (const Row& r : rows) {
        installs.insert(r.install_id);
        ++f.starts;
        if (r.outcome == "healthy")
            ++f.healthy;
        else if (r.outcome == "crashed")
            ++f.crashed;
        else if (r.outcome == "ended_unknown")
            ++f.ended_unknown;
        else if (r.outcome == "rolled_back")
            ++f.rolled_back;
        if (r.boot_ms) boot.push_back(*r.boot_ms);
    }
    f.installs = installs.size();
    f.median_boot_ms = median(std::move(boot));
    return f;
}

bool Release::matches(const Row& row) const {
    return row.sha256 == sha256 && (!row.release || !release || *row.release == *release);
}

Figures release_figures(std::span<const Row> rows, const Release& release) {
    std::vector<Row> mine;
    for (const Row& r : rows)
        if (release.matches(r)) mine.push_back(r);
    return figures(mine);
}

namespace {

ReleaseFigures figures_of(std::string role, const Release& release,
                          const std::vector<const Row*>& rows) {
    std::map<std::string, std::vector<Row>> by_build;
    std::vector<Row> all;
    for (const Row* r : rows) {
        all.push_back(*r);
        by_build[r->build].push_back(*r);
    }
    ReleaseFigures out{std::move(role), release, figures(all), {}};
    for (const auto& [build, mine] : by_build) out.builds.push_back({build, figures(mine)});
    return out;
}

}  // namespace

std::vector<ReleaseFigures> group(std::span<const Row> rows, const Release& candidate,
                                  const std::optional<Release>& base) {
    std::vector<const Row*> of_candidate, of_base;
    // The other releases, keyed so that the newest R sorts first and those without R last.
    using Key = std::tuple<bool, uint64_t, std::string>;
    std::map<Key, std::vector<const Row*>> others;
    std::map<std::string, std::set<uint64_t>> rs_of_sha;
    for (const Row& r : rows)
        if (r.release) rs_of_sha[r.sha256].insert(*r.release);
    for (const Row& r : rows) {
        if (candidate.matches(r)) {
            of_candidate.push_back(&r);
        } else if (base && base->matches(r)) {
            of_base.push_back(&r);
        } else {
            std::optional<uint64_t> release = r.release;
            const auto known = rs_of_sha.find(r.sha256);
            if (!release && known != rs_of_sha.end() && known->second.size() == 1)
                release = *known->second.begin();
            // ~R sorts the highest R first.
            others[{!release, release ? ~*release : 0, r.sha256}].push_back(&r);
        }
    }
    std::vector<ReleaseFigures> out;
    out.push_back(figures_of("candidate", candidate, of_candidate));
    if (base) out.push_back(figures_of("base", *base, of_base));
    for (const auto& [key, mine] : others) {
        const auto& [no_release, inverted, sha] = key;
        out.push_back(figures_of(
            "earlier", {no_release ? std::nullopt : std::optional<uint64_t>(~inverted), sha},
            mine));
    }
    return out;
}

}  // namespace dlaunch::publish::health
