#pragma once
// The figures of start reports: how many installs started a release, how those starts ended, the
// failed-start rate with its 95% Wilson score interval, and the median boot time. Pure
// arithmetic over rows already read (health.h reads them from the collector's table), so
// `health` and the automatic halt count alike.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace dlaunch::publish::health {

// One report, the columns the figures use. Text columns that are null read as empty.
struct Row {
    std::string install_id;
    std::optional<uint64_t> release;  // null on the version-1 path
    std::string sha256;               // a rolled_back start names the refused release
    std::string build;
    std::string outcome;
    std::optional<int64_t> boot_ms;
    int64_t received = 0;  // UTC seconds, the collector's clock
};

struct Interval {
    double low = 0, high = 1;
};

// The 95% Wilson score interval of `successes` out of `trials`; [0, 1] for no trials.
Interval wilson(uint64_t successes, uint64_t trials);
// The middle value (the mean of the two middle ones for an even count); nothing when empty.
std::optional<double> median(std::vector<int64_t> values);

struct Figures {
    uint64_t installs = 0;  // distinct install_id
    uint64_t starts = 0, healthy = 0, crashed = 0, ended_unknown = 0, rolled_back = 0;
    std::optional<double> median_boot_ms;

    uint64_t failed() const { return crashed + rolled_back; }
    // Over starts; nothing without starts.
    std::optional<double> failed_rate() const;
    std::optional<double> unknown_rate() const;
    Interval failed_interval() const { return wilson(failed(), starts); }
};

// Counts reports one at a time: a day of a large fleet never sits in memory as rows, only its
// distinct install ids and boot times.
class Tally {
  public:
    void add(const Row& row);
    void merge(const Tally& other);
    Figures figures() const;

  private:
    Figures counts_;
    std::set<std::string> installs_;
    std::vector<int64_t> boot_ms_;
};

// The figures of the given rows, all counted.
Figures figures(std::span<const Row> rows);

// A release: matched by sha256, and by R when the row names one.
struct Release {
    std::optional<uint64_t> release;
    std::string sha256;
    bool matches(const Row& row) const;
};
// The figures of one release's rows.
Figures release_figures(std::span<const Row> rows, const Release& release);

struct BuildFigures {
    std::string build;  // empty: the reports named none
    Figures figures;
};
struct ReleaseFigures {
    std::string role;  // "candidate", "base" or "earlier"
    Release release;
    Figures all;
    std::vector<BuildFigures> builds;  // sorted by build
};

// Sorts reports, one at a time, by release and build; result() as group() below.
class Grouping {
  public:
    Grouping(Release candidate, std::optional<Release> base);
    void add(const Row& row);
    std::vector<ReleaseFigures> result() const;

  private:
    using Builds = std::map<std::string, Tally>;
    Release candidate_;
    std::optional<Release> base_;
    Builds of_candidate_, of_base_;
    // The other releases by sha256, then R (nothing: the reports named none).
    std::map<std::string, std::map<std::optional<uint64_t>, Builds>> others_;
};

// The pointer's releases first (the candidate, then the base when given, each even without a
// report), then every other release the rows name, the newest R first (those without R last,
// by sha256). A row without R counts with the one release R of its sha256 when the rows name
// exactly one.
std::vector<ReleaseFigures> group(std::span<const Row> rows, const Release& candidate,
                                  const std::optional<Release>& base);

// Each hour's figures of a release, or of one of its builds: the hours (UTC seconds, multiples
// of 3600) that received a report of that release, in order.
struct Hour {
    int64_t hour = 0;
    Figures figures;
};
struct HourlyRelease {
    Release release;
    std::vector<Hour> hours;
    std::map<std::string, std::vector<Hour>> builds;
};

// Sorts reports by the hour they were received, then as Grouping does, each hour on its own.
class HourlyGrouping {
  public:
    HourlyGrouping(Release candidate, std::optional<Release> base);
    void add(const Row& row);
    // Every release some hour's Grouping names, in the order of the first hour naming it.
    std::vector<HourlyRelease> result() const;

  private:
    Release candidate_;
    std::optional<Release> base_;
    std::map<int64_t, Grouping> hours_;
};

}  // namespace dlaunch::publish::health
