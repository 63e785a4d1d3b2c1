// The start reports' figures as pure arithmetic: the Wilson interval against published values,
// the median, and which release and build each report counts for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/health_figures.h"

namespace dlaunch::publish::health {
namespace {

// Each pair is the 95% Wilson interval. With z = 1.96, 0 of 10 gives a high bound of z²/(n + z²) =
// 3.8415 / 13.8415 = 0.277533, and 5 of 10 gives 0.5 plus or minus 0.263407.
TEST(HealthFigures, WilsonIntervalMatchesKnownValues) {
    struct Case {
        uint64_t k, n;
        double low, high;
    };
    const Case cases[] = {
        {0, 10, 0.0, 0.277533},  {5, 10, 0.236593, 0.763407},
        {10, 10, 0.722467, 1.0}, {1, 1000, 0.000177, 0.005643},
        {1, 1, 0.206549, 1.0},   {0, 1, 0.0, 0.793451},
        {0, 0, 0.0, 1.0},  // no starts: nothing is known
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " of " + std::to_string(c.n));
        const Interval i = wilson(c.k, c.n);
        EXPECT_NEAR(i.low, c.low, 1e-6);
        EXPECT_NEAR(i.high, c.high, 1e-6);
        // The tolerance above would let a bound pass slightly outside 0 to 1, so the range is
        // checked exactly. Rounding matters most at k = 0 and k = n, where a bound lies on the
        // edge.
        EXPECT_GE(i.low, 0.0);
        EXPECT_LE(i.high, 1.0);
    }
}

TEST(HealthFigures, MedianOfOddEvenAndNoValues) {
    struct Case {
        std::vector<int64_t> values;
        std::optional<double> median;
    };
    // The median must sort first: 40, 10, 30, 20 becomes 10, 20, 30, 40, and the middle pair 20
    // and 30 gives 25. One slow start of 9000 leaves the median at 5, and an empty list has no
    // median rather than 0.
    const Case cases[] = {
        {{}, std::nullopt},     {{7}, 7},      {{300, 100, 200}, 200},
        {{40, 10, 30, 20}, 25}, {{1, 2}, 1.5}, {{5, 5, 5, 9000}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        EXPECT_EQ(median(c.values), c.median);
    }
}

// Builds one report. An empty `r` stands for a report that names no release number, and leaving
// out `boot_ms` for one without a boot time.
Row row(std::string install, std::optional<uint64_t> r, std::string sha, std::string build,
        std::string outcome, std::optional<int64_t> boot_ms = std::nullopt) {
    return {std::move(install), r, std::move(sha), std::move(build), std::move(outcome), boot_ms};
}

TEST(HealthFigures, CountsOutcomesInstallsAndFailedRate) {
    const std::vector<Row> rows = {
        row("a", 1, "s1", "b", "healthy", 100), row("a", 1, "s1", "b", "crashed", 300),
        row("b", 1, "s1", "b", "rolled_back"),  row("c", 1, "s1", "b", "ended_unknown", 200),
        row("c", 1, "s1", "b", "stopped", 250),
    };
    // Three distinct installs made five starts; "stopped" counts as a start but has no counter
    // checked here. Crashed and rolled back are the failures, so 2 of 5 is 0.4. The four boot
    // times sort to 100, 200, 250, 300, whose median is 225; the row without one is left out.
    const Figures f = figures(rows);
    EXPECT_EQ(f.installs, 3u);
    EXPECT_EQ(f.starts, 5u);
    EXPECT_EQ(f.healthy, 1u);
    EXPECT_EQ(f.crashed, 1u);
    EXPECT_EQ(f.ended_unknown, 1u);
    EXPECT_EQ(f.rolled_back, 1u);
    EXPECT_EQ(f.failed_rate(), 0.4);
    EXPECT_EQ(f.unknown_rate(), 0.2);
    EXPECT_EQ(f.median_boot_ms, 225);
    // No starts means no rate, not a rate of 0 that would read as a perfect release.
    EXPECT_EQ(figures({}).failed_rate(), std::nullopt);
}

TEST(HealthFigures, ReportsCountForTheReleaseTheyNameByShaAndR) {
    const Release candidate{3, "s3"}, base{2, "s2"};
    const std::vector<Row> rows = {
        row("a", 3, "s3", "1.1", "crashed"),
        // A rolled-back start names the refused release: it counts against the candidate.
        row("a", 3, "s3", "1.1", "rolled_back"),
        // The version-1 path names no R: the sha256 alone matches.
        row("b", std::nullopt, "s2", "1.0", "healthy"),
        row("c", 2, "s2", "1.1", "healthy"),
        // The same sha256 under another R is not the base.
        row("d", 9, "s2", "1.0", "healthy"),
        row("e", 1, "s1", "1.0", "healthy"),
        row("f", std::nullopt, "s1", "1.0", "ended_unknown"),  // joins R 1 of its sha256
        row("g", std::nullopt, "", "", "net_error"),
    };
    const std::vector<ReleaseFigures> g = group(rows, candidate, base);
    // Fatal on a mismatch, because the loop below uses the size of `g` to index `expect`.
    ASSERT_EQ(g.size(), 5u);
    struct Expect {
        std::string role;
        std::optional<uint64_t> r;
        std::string sha;
        uint64_t starts, installs, failed;
        std::vector<std::string> builds;
    };
    // Candidate and base come first, then the earlier releases by falling R, with the one that
    // names no R last.
    const Expect expect[] = {
        {"candidate", 3, "s3", 2, 1, 2, {"1.1"}},     {"base", 2, "s2", 2, 2, 0, {"1.0", "1.1"}},
        {"earlier", 9, "s2", 1, 1, 0, {"1.0"}},       {"earlier", 1, "s1", 2, 2, 0, {"1.0"}},
        {"earlier", std::nullopt, "", 1, 1, 0, {""}},
    };
    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g[i].role, expect[i].role);
        EXPECT_EQ(g[i].release.release, expect[i].r);
        EXPECT_EQ(g[i].release.sha256, expect[i].sha);
        EXPECT_EQ(g[i].all.starts, expect[i].starts);
        EXPECT_EQ(g[i].all.installs, expect[i].installs);
        EXPECT_EQ(g[i].all.failed(), expect[i].failed);
        std::vector<std::string> builds;
        for (const BuildFigures& b : g[i].builds) builds.push_back(b.build);
        EXPECT_EQ(builds, expect[i].builds);
    }
    // The figures for a single release must follow the same matching rule as the grouping: the
    // base again gets the report without an R and not the one under R 9.
    EXPECT_EQ(release_figures(rows, candidate).rolled_back, 1u);
    EXPECT_EQ(release_figures(rows, base).starts, 2u);
}

// The candidate and the base are listed because the track names them, even with no rows; without a
// base only the candidate remains.
TEST(HealthFigures, PointerReleasesAreListedWithoutReports) {
    const std::vector<ReleaseFigures> g = group({}, {5, "s5"}, Release{4, "s4"});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].role, "candidate");
    EXPECT_EQ(g[1].role, "base");
    EXPECT_EQ(g[0].all.starts, 0u);
    EXPECT_TRUE(g[0].builds.empty());
    EXPECT_EQ(group({}, {5, "s5"}, std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace dlaunch::publish::health
