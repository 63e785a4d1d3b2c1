/*
 * Follows one start through the boot as a single JSON event in the key-value store, and hands it
 * to the report queue once its outcome is known. begin settles what an earlier process left, then
 * opens a new event; release_chosen, entering and error_shown each load it, change it and write it
 * back inside one transaction. close moves it to the queue and empties the slot, so steps that
 * come later find no event and do nothing. allow_sending then starts the routine that sends the
 * queue. The steps that record or settle do nothing while no report address is configured.
 */
#include "boot/start_report.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "boot/install_id.h"
#include "boot/report_queue.h"
#include "boot/report_sender.h"
#include "config/e_ini.h"
#include "engine/key_value_store.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

using nlohmann::json;

// Taken when the libraries load, with the process.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// The single slot for an unfinished event: opening a new one overwrites it, so an older one has to
// be queued first.
constexpr const char* kOpen = "report.open";
constexpr const char* kCounter = "report.n";
// How often an idle sender looks at the queue again, in frame-clock ms.
constexpr int64_t kIdleLookMs = 1000;

// An empty optional is written as an explicit null, so the key is present in the JSON either way.
template <class T>
json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Returns false only when a value is there but cannot be converted to T. An absent or null key
// leaves `out` as it was and counts as success, which is how or_null's nulls come back as empty
// optionals.
template <class T>
bool read_opt(const json& j, const char* name, std::optional<T>& out) {
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) return true;
    try {
        out = it->get<T>();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

engine::KeyValueStore& store() {
    return engine::KeyValueStore::shared();
}

// Runs `changes` on the open event as one transaction; a failure is logged and keeps none.
void change(const char* what, const std::function<void(engine::KeyValueStore&)>& changes) {
    // Standard exceptions end here, so a store that fails costs the report but does not stop the
    // boot step that called.
    try {
        engine::KeyValueStore& s = store();
        s.transaction([&] { changes(s); });
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[report] cannot record", what, e);
    }
}

// Gives nothing both for an empty slot and for text that from_json rejects. The rejected text is
// also removed, so the following steps do not log it again.
std::optional<StartReport> open_event(engine::KeyValueStore& s) {
    const std::string text = s.get(kOpen, "");
    if (text.empty()) return std::nullopt;
    std::optional<StartReport> e = StartReport::from_json(text);
    if (!e) {
        Eutil::log2fileErr("[report] the open event is not one; dropped:", text);
        s.remove(kOpen);
    }
    return e;
}

// Queues the open event with its final outcome.
void close(engine::KeyValueStore& s, StartReport e, std::string_view outcome) {
    // The push and the remove belong in one transaction: split by a kill, the event could be
    // queued and still be open, and the next start would settle it a second time.
    e.outcome = std::string(outcome);
    report_queue::push(s, e.n, e.to_json());
    s.remove(kOpen);
    Eutil::log2file("[report] start", e.n, "queued:", e.outcome);
}

uint64_t counter(engine::KeyValueStore& s) {
    const std::string text = s.get(kCounter, "");
    if (text.empty()) return 0;
    try {
        // A negative number is raised to 0 before the cast, since -1 would otherwise become the
        // largest uint64_t.
        return static_cast<uint64_t>(std::max<int64_t>(parse_number::int64(text), 0));
    } catch (const std::exception&) {
        // A counter that cannot be read must not restart at 1 and reuse numbers.
        Eutil::log2fileErr("[report] the start counter", text, "is not a number");
        return 0;
    }
}

std::unique_ptr<ReportSender> g_sender;
// Set once and not cleared, so at most one sending routine is started per process.
bool g_sending = false;
// The n of this process's event; 0 before begin.
uint64_t g_this_n = 0;
// Starts one interval in the past, so the first look is due even at frame time 0: 0 - (-1000) >=
// 1000.
int64_t g_last_look = -kIdleLookMs;

}  // namespace

std::string StartReport::to_json() const {
    json j = json::object();
    // The layout version; from_json accepts no other number.
    j["v"] = 1;
    j["install_id"] = install_id;
    j["n"] = n;
    j["track"] = or_null(track);
    j["envelope_seq"] = or_null(envelope_seq);
    j["release"] = or_null(release);
    j["sha256"] = or_null(sha256);
    j["in_rollout"] = or_null(in_rollout);
    j["build"] = build;
    j["pf"] = pf;
    j["outcome"] = outcome.empty() ? json(nullptr) : json(outcome);
    j["path"] = or_null(path);
    j["booted_release"] = or_null(booted_release);
    j["boot_ms"] = or_null(boot_ms);
    j["bytes_downloaded"] = bytes_downloaded;
    j["bytes_saved_by_patches"] = bytes_saved_by_patches;
    j["files_fetched"] = files_fetched;
    j["roots"] = roots.empty() ? json(nullptr) : json(roots);
    j["time"] = time;
    return j.dump();
}

// Rebuilds an event from to_json's text. install_id and n are required, the other fields fall back
// to defaults or stay empty when absent, and a value of the wrong type makes the whole event
// invalid instead of being half read.
std::optional<StartReport> StartReport::from_json(std::string_view text) {
    // With exceptions turned off, broken text comes back as a discarded value, tested on the next
    // line.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("v", 0) != 1) return std::nullopt;
    StartReport e;
    try {
        e.install_id = j.at("install_id").get<std::string>();
        e.n = j.at("n").get<uint64_t>();
        e.build = j.value("build", "");
        e.pf = j.value("pf", "");
        // The contains test has to come first, because operator[] on a const object must not be
        // given a missing key. A null outcome leaves the string empty, meaning not final.
        if (j.contains("outcome") && j["outcome"].is_string())
            e.outcome = j["outcome"].get<std::string>();
        e.bytes_downloaded = j.value<uint64_t>("bytes_downloaded", 0);
        e.bytes_saved_by_patches = j.value<uint64_t>("bytes_saved_by_patches", 0);
        e.files_fetched = j.value<uint64_t>("files_fetched", 0);
        e.time = j.value<int64_t>("time", 0);
        if (j.contains("roots") && j["roots"].is_object())
            e.roots = j["roots"].get<std::map<std::string, uint64_t>>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!read_opt(j, "track", e.track) || !read_opt(j, "envelope_seq", e.envelope_seq) ||
        !read_opt(j, "release", e.release) || !read_opt(j, "sha256", e.sha256) ||
        !read_opt(j, "in_rollout", e.in_rollout) || !read_opt(j, "path", e.path) ||
        !read_opt(j, "booted_release", e.booted_release) || !read_opt(j, "boot_ms", e.boot_ms))
        return std::nullopt;
    return e;
}

namespace start_report {

std::string url() {
    return E_ini::get_xml_str("report_url", std::nullopt).value_or("");
}

bool enabled() {
    return !url().empty();
}

int64_t process_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 g_process_start)
        .count();
}

void begin() {
    if (!enabled()) return;
    StartReport e;
    e.install_id = install_id();
    e.build = E_ini::sd_version;
    e.pf = E_ini::pf;
    // Wall-clock time, because this is a date for the reader of the report; durations use the
    // steady clock, which a clock change does not move.
    e.time = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    change("the start", [&](engine::KeyValueStore& s) {
        // Must run before the new event is written, as both use the same slot. With a stored
        // counter of 41 and an older event open, that one is queued first, then 42 becomes both
        // the counter and the n of the new event.
        ReleaseBook::settle_earlier(s);
        e.n = counter(s) + 1;
        s.set(kCounter, std::to_string(e.n));
        s.set(kOpen, e.to_json());
    });
    // Lets settle_earlier tell this process's own event from one left by an earlier process.
    g_this_n = e.n;
}

void release_chosen(const Chosen& c) {
    if (!enabled()) return;
    change("the release", [&](engine::KeyValueStore& s) {
        std::optional<StartReport> e = open_event(s);
        if (!e) return;
        // An empty track name marks a release without track data, so track, envelope_seq, release
        // and in_rollout become null together.
        const bool tracked = !c.origin.track.empty();
        e->track = tracked ? std::optional(c.origin.track) : std::nullopt;
        e->envelope_seq = tracked ? std::optional(c.origin.envelope_seq) : std::nullopt;
        e->release = tracked ? std::optional(c.origin.release) : std::nullopt;
        e->in_rollout = tracked ? std::optional(c.origin.in_rollout()) : std::nullopt;
        // Set with or without a track. settle_earlier takes its presence as the sign that this
        // start got as far as choosing a release.
        e->sha256 = c.sha256;
        // The first match wins: an explicit path, then the fallback flag, then the track. A
        // tracked release taken as fallback is therefore reported as "fallback", not "online".
        e->path = !c.path.empty() ? c.path : c.fallback ? "fallback" : tracked ? "online" : "v1";
        e->bytes_downloaded = c.bytes_downloaded;
        e->bytes_saved_by_patches = c.bytes_saved_by_patches;
        e->files_fetched = c.files_fetched;
        e->roots = c.roots;
        // Without a refused release the start is still running, so the event is written back and
        // stays open.
        if (c.refused.empty()) {
            s.set(kOpen, e->to_json());
            return;
        }
        // The roll-back counts against the release refused; booted_release is the one that ran.
        e->sha256 = c.refused;
        // If release 8 was refused and 7 runs in its place, release is 8 and booted_release is 7.
        // Without a track both are null and only the digest names the refused release.
        e->release = tracked ? std::optional(c.refused_release) : std::nullopt;
        e->booted_release = tracked ? std::optional(c.origin.release) : std::nullopt;
        close(s, *e, "rolled_back");
    });
}

void entering() {
    if (!enabled()) return;
    // Measured before the transaction, so the time spent on the store is not counted as boot time.
    const int64_t ms = process_ms();
    change("the boot time", [&](engine::KeyValueStore& s) {
        std::optional<StartReport> e = open_event(s);
        if (!e) return;
        e->boot_ms = ms;
        s.set(kOpen, e->to_json());
    });
}

void error_shown(int32_t t) {
    if (!enabled()) return;
    change("the error", [&](engine::KeyValueStore& s) {
        std::optional<StartReport> e = open_event(s);
        if (!e) return;
        if (t == 1) return close(s, *e, "version_error");
        // Every t other than 1 and 2 counts as a network error. The event stays open, and a later
        // error of the other kind replaces this one.
        const std::string outcome = t == 2 ? "storage_full" : "net_error";
        // The same error shown again needs no second write.
        if (e->outcome == outcome) return;
        e->outcome = outcome;
        s.set(kOpen, e->to_json());
    });
}

// Unlike the steps that go through change, this opens no transaction and catches nothing: a store
// failure reaches the caller, whose transaction it concerns.
void finish(engine::KeyValueStore& s, std::string_view outcome) {
    if (!enabled()) return;
    if (std::optional<StartReport> e = open_event(s)) close(s, *e, outcome);
}

void settle_earlier(engine::KeyValueStore& s, std::optional<std::string_view> outcome) {
    if (!enabled()) return;
    std::optional<StartReport> e = open_event(s);
    // This process's own event is still running and must not be settled. Before begin has set
    // g_this_n it is 0, so an event numbered from 1 up counts as an earlier one.
    if (!e || e->n == g_this_n) return;
    // A start whose release began ended as its crash mark says; one that never got as far ends
    // with the error it showed, or unknown.
    if (outcome && e->sha256) return close(s, *e, *outcome);
    // A start that showed "net_error" and then ended is queued as "net_error"; with no error
    // recorded it becomes "ended_unknown".
    const std::string last = e->outcome.empty() ? "ended_unknown" : e->outcome;
    close(s, *e, last);
}

void allow_sending() {
    if (g_sending || !enabled()) return;
    E_runtime* host = E_api::runtime;
    // Returns before g_sending is set, so a later call can still start the routine once a host
    // exists.
    if (!host) return;
    g_sending = true;
    host->start_routine(engine::Component::Step([] {
        const int64_t now = E_api::timeNow;
        // Created on the routine's first step and then kept, so the address is read once.
        if (!g_sender) g_sender = std::make_unique<ReportSender>(url());
        // An idle sender looks at the queue once a second, not every frame.
        const bool due = g_sender->sending() ||
                         (g_sender->next_try_ms() > 0 && now >= g_sender->next_try_ms()) ||
                         now - g_last_look >= kIdleLookMs;
        if (!due) return false;
        // Noted before the step, so a step that throws does not by itself make the idle look due
        // again on the next frame.
        g_last_look = now;
        try {
            g_sender->step(now, store());
        } catch (const std::exception& e) {
            Eutil::log2fileErr("[report] cannot open the queue:", e);
        }
        return false;
    }));
}

}  // namespace start_report

}  // namespace dlaunch
