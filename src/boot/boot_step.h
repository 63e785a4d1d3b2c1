#pragma once
// Where this process's boot is, for whoever times its frames: a small fixed set of steps, named
// as the boot's summary record names its phases, set by the boot as it moves on. Main thread only.
#include <string_view>

#include "engine/export.h"

namespace dlaunch::boot_step {

enum class Step {
    start,      // before the environment query is sent
    query,      // the environment query (and its retries)
    manifest,   // the track envelope, the manifest and its signature
    downloads,  // the files: cached copies, downloads, patches (and decodes as they come in)
    decoding,   // waiting for the decodes still running and the start's commit, before any load
    loading,    // loading the modules into the runtimes
    game,       // the game's entry point has run
};

// The step now; `start` until the boot sets one.
DLAUNCH_EXPORT Step current();
void set(Step s);
// The step's name: "start", "query", "manifest", "downloads", "decoding", "loading", "game".
DLAUNCH_EXPORT std::string_view name(Step s);

}  // namespace dlaunch::boot_step
