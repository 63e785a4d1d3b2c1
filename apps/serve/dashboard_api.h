#pragma once
// The body of the dashboard's GET /api/health: for each track of the content folder, its
// pointer (candidate, rollout, base, seq, expiry), `health --json`'s figures of its releases and
// builds, the same figures hour by hour, and the history of its pointer (publish/health_history.h).
// Failures throw std::runtime_error naming the file.
#include <cstdint>
#include <string>

namespace dlaunch::serve {

// The reports of `reports_file` received in the `hours` hours before `now` (UTC seconds), for
// the tracks of `content_dir` ("DIR/" form: the publisher's --out folder).
std::string health_api(const std::string& reports_file, const std::string& content_dir, int64_t now,
                       int64_t hours);

}  // namespace dlaunch::serve
