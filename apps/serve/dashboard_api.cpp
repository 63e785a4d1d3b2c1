/*
 * Builds one JSON text from the publisher's folder and the reports file. health_api goes through
 * the track names, reads each envelope and has track_object make the track's object. There the
 * reports go in one pass to a grouping of totals and an hourly one; track_json lays out the
 * totals, and the hourly points and the pointer's history are added to that same object. Nothing
 * is kept between calls.
 */
#include "serve/dashboard_api.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "publish/health_history.h"
#include "publish/health_json.h"
#include "util/release_envelope.h"

namespace dlaunch::serve {

namespace {

namespace fs = std::filesystem;
namespace health = publish::health;
using Json = nlohmann::ordered_json;

Json pointer_json(const std::optional<TrackEnvelope::Pointer>& p) {
    // An absent pointer is written as null, so its key stays in the object.
    if (!p) return nullptr;
    Json j;
    j["release"] = p->release;
    j["sha256"] = p->sha256;
    return j;
}

// The per-hour points: the few figures a chart draws.
Json hours_json(const std::vector<health::Hour>& hours) {
    Json out = Json::array();
    for (const health::Hour& h : hours) {
        const health::Interval i = h.figures.failed_interval();
        Json j;
        j["hour"] = h.hour;
        j["starts"] = h.figures.starts;
        j["failed"] = h.figures.failed();
        // The ends of the interval around the failed rate, whereas failed above is a count.
        j["failed_low"] = i.low;
        j["failed_high"] = i.high;
        out.push_back(std::move(j));
    }
    return out;
}

Json track_object(const std::string& reports_file, const std::string& dir, const TrackEnvelope& e,
                  int64_t now, int64_t hours) {
    // Hours become seconds: 72 hours put the start at now - 259200.
    const health::Scope scope = health::track_scope(e, now - hours * 3600);
    health::Grouping all(health::candidate_of(e), health::base_of(e));
    health::HourlyGrouping hourly(health::candidate_of(e), health::base_of(e));
    // One read feeds both groupings, so totals and hourly points rest on the same rows even while
    // new reports arrive.
    health::read_reports(reports_file, scope, [&](const health::Row& r) {
        all.add(r);
        hourly.add(r);
    });
    const std::vector<health::ReleaseFigures> releases = all.result();
    // The loop below reaches into j["releases"] and its builds by index, so it relies on
    // track_json keeping the order of this vector.
    Json j = health::track_json(e, scope, now, releases);
    j["candidate"] = pointer_json(e.release);
    j["base"] = pointer_json(e.base);
    j["expires"] = ReleaseEnvelope::utc_text(e.expires);
    const std::vector<health::HourlyRelease> series = hourly.result();
    for (size_t i = 0; i < releases.size(); ++i) {
        const health::Release& release = releases[i].release;
        // Matched by name and hash, not by position: two entries may share a release name and
        // differ in sha256.
        const auto s = std::find_if(series.begin(), series.end(), [&](const auto& h) {
            return h.release.release == release.release && h.release.sha256 == release.sha256;
        });
        Json& r = j["releases"][i];
        r["hours"] = s == series.end() ? Json::array() : hours_json(s->hours);
        for (size_t b = 0; b < releases[i].builds.size(); ++b) {
            const std::string& build = releases[i].builds[b].build;
            // Tested first because at() throws for a missing key; a build without a series gets an
            // empty array.
            const bool has = s != series.end() && s->builds.count(build);
            r["builds"][b]["hours"] = has ? hours_json(s->builds.at(build)) : Json::array();
        }
    }
    j["history"] = Json::array();
    for (const health::Change& c : health::track_history(dir, e.track)) {
        Json h;
        h["seq"] = c.envelope.seq;
        h["time"] = c.time;
        h["kind"] = c.kind;
        h["release"] = c.envelope.release.release;
        h["rollout"] = c.envelope.rollout;
        // Both arms are wrapped in Json because the two sides of ?: need a common type.
        h["base"] = c.envelope.base ? Json(c.envelope.base->release) : Json(nullptr);
        j["history"].push_back(std::move(h));
    }
    return j;
}

}  // namespace

std::string health_api(const std::string& reports_file, const std::string& content_dir, int64_t now,
                       int64_t hours) {
    Json j;
    j["now"] = now;
    j["hours"] = hours;
    j["tracks"] = Json::array();
    for (const std::string& t : health::track_names(content_dir)) {
        const std::optional<TrackEnvelope> e =
            health::read_envelope_file(content_dir + "_tracks/" + t + ".sig");
        // A track without an envelope is left out, while an exception from one track ends the
        // whole call.
        if (e) j["tracks"].push_back(track_object(reports_file, content_dir, *e, now, hours));
    }
    return j.dump() + "\n";
}

}  // namespace dlaunch::serve
