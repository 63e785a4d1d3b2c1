#pragma once
// The operator commands of dlaunch on a data folder, without booting: what releases the device
// has and what its cache holds (--status), and a clean cache (--clear-cache).
#include <string>

namespace dlaunch::host {

// Prints the install id, the track of the latest start (game, envelope seq, bucket), the
// current, good and bad releases of that track with their release numbers, versions, crashes and
// unknown ends, and the cache's files and bytes, listed by a saved release or not; with `json`
// one JSON object of the same (the README lists its fields). Returns the exit status (0).
int print_status(const std::string& data, bool json = false);
// Removes the cache and the release records, keeping the signed-release high-water mark.
int clear_cache(const std::string& data);

}  // namespace dlaunch::host
