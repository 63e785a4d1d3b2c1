#pragma once
// Whether the start of a release is healthy: once the game's entry point has returned, the
// start becomes healthy when the game calls E_api::markHealthy, asks to quit (E_api::exitApp),
// or has run "health_seconds" of frames. A healthy start makes its release the good one and
// trims the cache down to that release and the one that was good before it. Main thread only.
namespace dlaunch {

// Starts watching the start begun by ReleaseBook::begin_start; nothing when none is open.
void watch_release_health();

}  // namespace dlaunch
