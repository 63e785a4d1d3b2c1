#pragma once
// The operator commands of dlaunch on a data folder, without booting: what releases the device
// has and what its cache holds (--status), and a clean cache (--clear-cache).
#include <string>

namespace dlaunch::host {

// Prints the current, good and bad releases with their versions, crashes and unknown ends, and
// the cache's files and bytes, listed by a saved release or not. Returns the exit status (0).
int print_status(const std::string& data);
// Removes the cache and the release records, keeping the signed-release high-water mark.
int clear_cache(const std::string& data);

}  // namespace dlaunch::host
