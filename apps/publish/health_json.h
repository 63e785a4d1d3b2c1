#pragma once
// The figures of a track as one JSON object: what `health --json` prints and what the
// dashboard's /api/health holds for each track.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "publish/health_figures.h"
#include "publish/health_reports.h"
#include "util/track_envelope.h"

namespace dlaunch::publish::health {

// The reports of the track `e` points, in its platform folder, received at or after `since`.
Scope track_scope(const TrackEnvelope& e, std::optional<int64_t> since);
// The pointer's releases are the candidate and the base (as group()).
Release candidate_of(const TrackEnvelope& e);
std::optional<Release> base_of(const TrackEnvelope& e);

// One figures object: installs, starts, each outcome, failed_rate with failed_low and
// failed_high (its 95% interval), unknown_rate and median_boot_ms; null where there is none.
nlohmann::ordered_json figures_json(const Figures& f);
// The track's object: track, seq, pf, rollout, now, since and a releases array (role, release,
// sha256, the figures, and builds each with its figures).
nlohmann::ordered_json track_json(const TrackEnvelope& e, const Scope& scope, int64_t now,
                                  const std::vector<ReleaseFigures>& releases);

}  // namespace dlaunch::publish::health
