#pragma once
// dlaunch-publish health: the figures of the start reports the collector stored (the table of
// common/report_table.h), per release of a track's pointer and per earlier release seen, and
// per build, as a table or one JSON object. Failures throw std::runtime_error naming the file.
#include <cstdint>
#include <optional>
#include <string>

namespace dlaunch::publish::health {

// The command: the figures of `track` in the folder `dir` ("DIR/" form) from `file`, over the
// last `since_hours` (nothing: all), as the table or as one JSON object.
std::string report(const std::string& file, const std::string& dir, const std::string& track,
                   std::optional<int64_t> since_hours, bool json);

}  // namespace dlaunch::publish::health
