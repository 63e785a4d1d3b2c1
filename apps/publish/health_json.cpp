/*
 * Turns a track's envelope and its release figures into JSON, and derives from the same envelope
 * the report scope and the releases to compare, so that the figures and their labels come from one
 * pointer. The ordered JSON type keeps keys in the order they are assigned, so the order of
 * statements here is the order in the output.
 */
#include "publish/health_json.h"

#include <string>

namespace dlaunch::publish::health {

namespace {

using Json = nlohmann::ordered_json;

// Null keeps "no value" apart from a real 0, such as a failed rate without failures.
Json optional_number(std::optional<double> v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Scope track_scope(const TrackEnvelope& e, std::optional<int64_t> since) {
    // Production's reports include those naming no track: the version-1 path's.
    return {e.track, e.track == "production", e.pf, since};
}

Release candidate_of(const TrackEnvelope& e) {
    return {e.release.release, e.release.sha256};
}

std::optional<Release> base_of(const TrackEnvelope& e) {
    if (!e.base) return std::nullopt;
    return Release{e.base->release, e.base->sha256};
}

Json figures_json(const Figures& f) {
    Json j;
    j["installs"] = f.installs;
    j["starts"] = f.starts;
    j["healthy"] = f.healthy;
    j["crashed"] = f.crashed;
    j["ended_unknown"] = f.ended_unknown;
    j["rolled_back"] = f.rolled_back;
    j["failed_rate"] = optional_number(f.failed_rate());
    const Interval i = f.failed_interval();
    // Without starts the interval is the placeholder [0, 1]; null keeps a reader from taking it
    // for a measured range.
    j["failed_low"] = f.starts ? Json(i.low) : Json(nullptr);
    j["failed_high"] = f.starts ? Json(i.high) : Json(nullptr);
    j["unknown_rate"] = optional_number(f.unknown_rate());
    j["median_boot_ms"] = optional_number(f.median_boot_ms);
    return j;
}

Json track_json(const TrackEnvelope& e, const Scope& scope, int64_t now,
                const std::vector<ReleaseFigures>& releases) {
    Json j;
    j["track"] = e.track;
    j["seq"] = e.seq;
    j["pf"] = e.pf;
    j["rollout"] = e.rollout;
    j["now"] = now;
    // Null means that the figures cover every report, not that the start is unknown.
    j["since"] = scope.since ? Json(*scope.since) : Json(nullptr);
    j["releases"] = Json::array();
    for (const ReleaseFigures& r : releases) {
        Json o;
        o["role"] = r.role;
        o["release"] = r.release.release ? Json(*r.release.release) : Json(nullptr);
        o["sha256"] = r.release.sha256.empty() ? Json(nullptr) : Json(r.release.sha256);
        // Merges the figures' keys into this object, after role, release and sha256, so they sit
        // flat beside them and not in a nested object.
        o.update(figures_json(r.all));
        o["builds"] = Json::array();
        for (const BuildFigures& b : r.builds) {
            Json bj;
            // An empty build stands for reports that named none, and becomes null.
            bj["build"] = b.build.empty() ? Json(nullptr) : Json(b.build);
            bj.update(figures_json(b.figures));
            o["builds"].push_back(std::move(bj));
        }
        j["releases"].push_back(std::move(o));
    }
    return j;
}

}  // namespace dlaunch::publish::health
