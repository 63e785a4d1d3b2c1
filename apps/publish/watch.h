#pragma once
// dlaunch-publish watch: checks a track's staged candidate against the start reports every few
// seconds and halts the rollout when the figures say so (publish/watch_rule.h). It follows the
// track as others move it: a new candidate is watched from the time it became the candidate, a
// pointer that stages nothing is waited on. It never widens. SIGINT and SIGTERM end it between
// checks, never in the middle of a halt.
#include <cstdint>
#include <string>

#include "publish/tracks.h"
#include "publish/watch_rule.h"

namespace dlaunch::publish::watch {

struct Options {
    std::string reports;  // the collector's SQLite file
    std::string dir;      // the content folder, "DIR/" form
    std::string track;
    Limits limits;
    int64_t every_s = 60;
};

// The exit status of watch: 0 after its halt, 128 + the signal that ended it. Failures throw
// std::runtime_error. SIGINT and SIGTERM must be blocked in the calling thread (and any other)
// beforehand, so none is lost between two checks.
int run(const Options& options, const Signer& signer);

}  // namespace dlaunch::publish::watch
