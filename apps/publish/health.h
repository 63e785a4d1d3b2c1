#pragma once
// dlaunch-publish health: the figures of the start reports the collector stored (the table of
// common/report_table.h), per release of a track's pointer and per earlier release seen, and
// per build. The database is opened read-only and every value is bound, never pasted into SQL;
// times are the collector's `received`, never the device's clock. Failures throw
// std::runtime_error naming the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "publish/health_figures.h"

namespace dlaunch::publish::health {

// Which reports count: those of one track (on production also the version-1 path's, which
// names no track) and one platform folder (or none named), received at or after `since` (UTC
// seconds; nothing: all).
struct Scope {
    std::string track;
    std::string pf;
    std::optional<int64_t> since;
};

// The reports of `file` in scope.
std::vector<Row> read_rows(const std::string& file, const Scope& scope);

// The figures of one release since a time: what an automatic halt looks at.
Figures figures_since(const std::string& file, const Scope& scope, const Release& release);

// The command: the figures of `track` in the folder `dir` ("DIR/" form) from `file`, over the
// last `since_hours` (nothing: all), as the table or as one JSON object.
std::string report(const std::string& file, const std::string& dir, const std::string& track,
                   std::optional<int64_t> since_hours, bool json);

}  // namespace dlaunch::publish::health
