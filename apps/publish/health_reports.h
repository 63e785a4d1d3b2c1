#pragma once
// The start reports of the collector's table (common/report_table.h), read for the figures: the
// database is opened read-only, so it may be read while the collector writes, and every value is
// bound, never pasted into SQL. Times are the collector's `received`, never the device's clock.
// Failures throw std::runtime_error naming the file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "publish/health_figures.h"

namespace dlaunch::publish::health {

// Which reports count: those of one track (with `no_track`, production's, also those that name
// none: the version-1 path's) and one platform folder (or none named), received at or after
// `since` (UTC seconds; nothing: all).
struct Scope {
    std::string track;
    bool no_track = false;
    std::string pf;
    std::optional<int64_t> since;
    // Only the reports naming this sha256 (the table's index leads with it).
    std::optional<std::string> sha256 = std::nullopt;
};

// Each report of `file` in scope, one at a time.
void read_reports(const std::string& file, const Scope& scope,
                  const std::function<void(const Row&)>& each);

// The figures of one release since a time: what an automatic halt looks at.
Figures figures_since(const std::string& file, const Scope& scope, const Release& release);

}  // namespace dlaunch::publish::health
