// fleet_sim: a discrete-event model of a fleet of devices starting the game over a day, a CDN of
// edges in front of one origin, a staged release, an origin outage and a CDN that loses its
// cache. Every device decides with the launcher's own pieces: the remote query's pauses
// (QueryRetry), the manifest's and the file passes' Backoff, the download manager's immediate
// retries (SysWWW::retry), the rollout bucket, the report queue's bounds and the report
// sender's verdicts, the Retry-After holds per origin and the ordered content roots. What the
// model adds is only what no launcher code decides: when devices start, how fast their links
// are, how the CDN and the origin answer. docs/scale.md describes the model and its figures.
//
// One scenario per thread; the output of a scenario is the same for the same seed and flags.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot_settings.h"
#include "boot/offline_start.h"
#include "boot/query_retry.h"
#include "boot/report_queue.h"
#include "boot/report_sender.h"
#include "net/content_roots.h"
#include "net/retry_after.h"
#include "net/sys_www.h"
#include "util/backoff.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// What the model is run with: the standard scenario unless a flag changes it.
struct Scenario {
    std::string name = "standard";
    uint64_t seed = 1;
    int64_t devices = 1'000'000;
    double held_previous = 0.95;     // share of devices holding the previous release
    double peak_ratio = 3.0;         // the peak hour's starts over the day's mean
    double peak_hour = 6.0;          // the middle of the peak hour, hours from the run's start
    double starts_extra_mean = 1.0;  // starts a day beyond the first: Poisson with this mean
    double session_median_min = 20;  // how long a game runs (log-normal, sigma 1)
    double link_median_mbit = 8.0;   // log-normal link speed
    double link_sigma = 0.8;
    bool cdn = true;
    int32_t edges = 20;
    int64_t live_ttl_ms = 10 * kSecond;
    double origin_rps = 2000;
    double origin_bit_s = 1e9;
    std::string retry_after = "30";
    int64_t retry_after_cap_ms = 600 * kSecond;  // the launcher's retry_after_cap_s, read at start
    int64_t retry_cap_ms = 30 * kSecond;         // the launcher's retry_cap_ms, read at start
    int64_t offline_after_ms = 8 * kSecond;      // the launcher's offline_after_s, read at start
    // The rollout's stages: from when, which share in buckets of 10000.
    std::vector<std::pair<int64_t, uint32_t>> stages = {
        {2 * kHour, 100}, {4 * kHour, 1000}, {8 * kHour, 10000}};
    int64_t outage_at = 5 * kHour;
    int64_t outage_ms = 10 * kMinute;
    int64_t cdn_loss_at = -1;
    bool jitter = true;
    bool fallback_origin = false;  // cdn_fallbacks names the origin behind the CDN
    int64_t rtt_origin_ms = 70;    // a device's round trip to the origin
    bool start_together = false;   // every device starts once, at 0 (the loopback check)
    // Where each device's first paced requests go (ms after its first), for the loopback check.
    std::string request_times_file;
    int64_t run_ms = kDay;
    // The window the peak is taken over: the outage and this long after it.
    int64_t recovery_ms = 30 * kMinute;
    std::string seconds_file;  // where the arrivals per second around the outage go
};

// The files of a boot, by what the CDN keys them on.
enum Key : uint8_t {
    k_extend,     // the remote query's answer (live)
    k_track,      // _tracks/production.sig (live)
    k_patches,    // _patches (live)
    k_manifest0,  // _releases/R/_versionh_SHA of the previous release, then of the new one
    k_manifest1,
    k_file00,  // the previous release's two modules
    k_file01,
    k_file10,  // the new release's two modules
    k_file11,
    k_patch0,  // the patches from the previous release's modules to the new ones
    k_patch1,
    k_count
};

constexpr std::array<int64_t, k_count> kBytes = {
    300, 1500, 400, 4000, 4000, 6'000'000, 24'000'000, 6'000'000, 24'000'000, 500'000, 2'500'000};
constexpr std::array<const char*, k_count> kPath = {"sd/extend",
                                                    "android/_tracks/production.sig",
                                                    "android/_patches",
                                                    "android/_releases/1/_versionh_a",
                                                    "android/_releases/2/_versionh_b",
                                                    "android/metadata_0",
                                                    "android/assembly_0",
                                                    "android/metadata_1",
                                                    "android/assembly_1",
                                                    "android/metadata_0_1.zpatch",
                                                    "android/assembly_0_1.zpatch"};

bool live(Key k) {
    return k <= k_patches;
}

const char* const kCdn = "https://cdn.example.com/";
const char* const kOrigin = "https://origin.example.com/";
const std::string kCandidateSha(64, 'b');

// Round trips: device to edge, edge to origin, device to origin; a frame of the launcher.
constexpr int64_t kRttEdge = 40, kRttOriginFromEdge = 30, kFrame = 33;
// From an answer's arrival to the launcher's next request: the early frame the answer wakes and
// the download manager's step that sends the next (measured on loopback, where four failed
// tries of one request take some 80 ms).
constexpr int64_t kTurnMs = 20;
// A start report's JSON, about as long as the launcher's.
constexpr size_t kReportBytes = 420;

// The daily curve: starts at a rate proportional to max(0, cos(2 pi (t - peak) / 24 h) - c),
// c chosen so that the peak hour holds peak_ratio times the mean hour. Sampled per second.
class DailyCurve {
  public:
    DailyCurve(double peak_hour, double ratio) {
        double lo = -1.0, hi = 0.999;
        for (int i = 0; i < 60; ++i) {
            c_ = (lo + hi) / 2;
            (peak_hour_share(c_) * 24 > ratio ? hi : lo) = c_;
        }
        cumulative_.resize(86400 + 1);
        for (int s = 0; s < 86400; ++s) {
            const double hours = (s + 0.5) / 3600.0;
            cumulative_[s + 1] = cumulative_[s] + rate(hours - peak_hour, c_);
        }
    }
    // A start time in ms for the draw u in [0, 1).
    int64_t sample(double u, double v) const {
        const double target = u * cumulative_.back();
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), target);
        const int64_t s = std::clamp<int64_t>(it - cumulative_.begin() - 1, 0, 86399);
        return s * kSecond + static_cast<int64_t>(v * kSecond);
    }
    double floor_c() const { return c_; }

  private:
    static double rate(double hours_from_peak, double c) {
        return std::max(0.0, std::cos(2 * M_PI * hours_from_peak / 24.0) - c);
    }
    // The share of a day's starts in the hour around the peak.
    static double peak_hour_share(double c) {
        double day = 0, hour = 0;
        for (int i = 0; i < 24 * 60; ++i) {
            const double h = (i + 0.5) / 60.0 - 12.0;
            const double r = rate(h, c);
            day += r;
            if (std::abs(h) < 0.5) hour += r;
        }
        return hour / day;
    }
    double c_ = 0;
    std::vector<double> cumulative_;
};

// One device's state. The launcher's objects a boot makes afresh (the query's and the manifest's
// pauses, the file passes') live here; the rare ones (holds, roots) only once needed.
struct Device {
    enum Step : uint8_t { idle, query, track, manifest, patches, files, booted };
    Step step = idle;
    uint8_t held = 0;    // 0 none, 1 the previous release, 2 the new one
    uint8_t chosen = 0;  // what this boot's envelope chose
    uint8_t edge = 0;
    uint8_t attempt = 0;  // the download manager's tries of the request under way
    uint8_t file = 0;     // the file of the pass under way
    uint8_t todo = 0;     // the files the pass has still to ask for, a bit each
    uint8_t pass_failed = 0;
    uint8_t want_patches = 0;  // the files still to come as patches, a bit each
    uint8_t reporting = 0;     // a report request is in flight or due
    uint16_t queued = 0;       // start reports waiting in the queue
    uint32_t bucket = 0;
    float link_bytes_ms = 0;
    int64_t boot_started = -1;
    int64_t session_end = 0;
    int64_t longest_wait = 0;
    QueryRetry query_retry;
    Backoff manifest_backoff, pass_backoff, report_backoff;
    std::unique_ptr<OriginHolds> holds;
    std::unique_ptr<ContentRoots> roots;
};

// The answer of the origin to one request.
struct Answer {
    enum Kind : uint8_t { ok, busy, down } kind;
    int64_t done_ms;  // when the last byte left it
};

// The origin: capacity in requests per second and bytes per second, 503 above either.
class Origin {
  public:
    explicit Origin(const Scenario& s)
        : s_(s),
          rate_bytes_ms_(s.origin_bit_s / 8 / 1000),
          per_second_(static_cast<size_t>(s.run_ms / kSecond) + 3600, 0),
          bytes_per_second_(per_second_.size(), 0),
          refused_per_second_(per_second_.size(), 0) {}

    bool down(int64_t t) const { return t >= s_.outage_at && t < s_.outage_at + s_.outage_ms; }

    Answer ask(int64_t t, int64_t bytes) {
        const size_t sec = std::min(static_cast<size_t>(t / kSecond), per_second_.size() - 1);
        if (down(t)) {
            ++refused_;
            ++refused_per_second_[sec];
            return {Answer::down, t};
        }
        const int32_t in_second = ++per_second_[sec];
        backlog_ = std::max(0.0, backlog_ - static_cast<double>(t - last_ms_) * rate_bytes_ms_);
        last_ms_ = t;
        if (in_second > s_.origin_rps || backlog_ > rate_bytes_ms_ * kSecond) {
            ++busy_;
            return {Answer::busy, t};
        }
        backlog_ += static_cast<double>(bytes);
        bytes_per_second_[sec] += bytes;
        return {Answer::ok, t + static_cast<int64_t>(backlog_ / rate_bytes_ms_)};
    }
    const std::vector<int32_t>& per_second() const { return per_second_; }
    const std::vector<int64_t>& bytes_per_second() const { return bytes_per_second_; }
    const std::vector<int32_t>& refused_per_second() const { return refused_per_second_; }
    int64_t busy() const { return busy_; }
    int64_t refused() const { return refused_; }

  private:
    const Scenario& s_;
    double rate_bytes_ms_;
    double backlog_ = 0;
    int64_t last_ms_ = 0;
    int64_t busy_ = 0, refused_ = 0;
    std::vector<int32_t> per_second_;
    std::vector<int64_t> bytes_per_second_;
    std::vector<int32_t> refused_per_second_;
};

// One CDN edge's cache: per key whether it holds a copy, until when it is fresh, a fill under
// way (proxy_cache_lock: the others wait for it) and for the track envelope the stage it holds.
struct EdgeEntry {
    bool have = false;
    int64_t fresh_until = 0;
    int64_t fill_done = -1;
    uint32_t rollout = 0;
};

// How one request of a device ended.
struct Outcome {
    enum Kind : uint8_t { ok, busy, failed } kind;
    int64_t at;
    uint32_t rollout = 0;  // the stage the track envelope named
};

struct Event {
    int64_t t;
    uint64_t seq;
    uint32_t device;
    uint8_t kind;
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
};

enum EventKind : uint8_t { e_request, e_answer, e_report, e_session_end, e_offline };

// The events in time order: a wheel of 1 ms slots for the next minute or so, where nearly
// every event falls (the pauses are capped at 30 s), and a heap for the later ones (sessions,
// long holds), moved into the wheel as its time comes near. Events of one ms come in the order
// they were scheduled, so a run repeats exactly.
class EventQueue {
  public:
    static constexpr int64_t kSlots = 1 << 16;

    EventQueue() : slots_(kSlots) {}
    bool empty() const { return size_ == 0; }
    void push(const Event& e) {
        ++size_;
        if (e.t < now_ + kSlots)
            slots_[static_cast<size_t>(std::max(e.t, now_) % kSlots)].push_back(e);
        else
            later_.push(e);
    }
    // The earliest event's time when it is at most `limit`; else none, and nothing may be
    // scheduled before `limit` any more.
    std::optional<int64_t> next_until(int64_t limit) {
        while (now_ <= limit) {
            while (!later_.empty() && later_.top().t < now_ + kSlots) {
                slots_[static_cast<size_t>(later_.top().t % kSlots)].push_back(later_.top());
                later_.pop();
            }
            Slot& slot = slots_[static_cast<size_t>(now_ % kSlots)];
            if (read_ < slot.size()) return now_;
            slot.clear();
            read_ = 0;
            // Nothing in the wheel: straight on to where the next later event enters it, but
            // never past the limit, where the caller has something to schedule.
            int64_t next = now_ + 1;
            if (size_ == later_.size())
                next = std::max(next, std::min(later_.empty() ? limit : later_.top().t - kSlots + 1,
                                               limit + 1));
            now_ = next;
        }
        now_ = std::max(now_, limit);
        return std::nullopt;
    }
    // The earliest event; next_until must have found it.
    Event pop() {
        --size_;
        Event e = slots_[static_cast<size_t>(now_ % kSlots)][read_++];
        e.t = now_;
        return e;
    }

  private:
    using Slot = std::vector<Event>;
    std::vector<Slot> slots_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> later_;
    int64_t now_ = 0;
    size_t read_ = 0;
    size_t size_ = 0;
};

struct Minute {
    int64_t hits = 0, lookups = 0, reports = 0, events_in = 0;
    int64_t waiting = 0, on_previous = 0, on_new = 0;
};

class Fleet {
  public:
    explicit Fleet(const Scenario& s)
        : s_(s),
          rng_(s.seed),
          origin_(s),
          curve_(s.peak_hour, s.peak_ratio),
          devices_(static_cast<size_t>(s.devices)),
          edges_(static_cast<size_t>(std::max(s.edges, 1))),
          minutes_(static_cast<size_t>(s.run_ms / kMinute) + 1),
          immediate_retries_(SysWWW().retry),
          retry_after_ms_(parse_retry_after(s.retry_after, 0).value_or(0)),
          offline_after_ms_(s.offline_after_ms) {
        // How many events of a full queue one report request carries, as the sender cuts them.
        std::vector<report_queue::Item> full(report_queue::max_events,
                                             {"", std::string(kReportBytes, 'x')});
        events_per_request_ = std::max<size_t>(report_queue::batch(full).size(), 1);
    }

    void run(std::FILE* out);

  private:
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    // The jitter draw of the launcher's pauses: the middle of the band when switched off.
    double jitter() { return s_.jitter ? uniform() : 0.5; }
    void schedule(int64_t t, uint32_t d, EventKind k) { queue_.push({t, seq_++, d, k}); }

    uint32_t rollout_at(int64_t t) const {
        uint32_t r = 0;
        for (const auto& [from, share] : s_.stages)
            if (t >= from) r = share;
        return r;
    }
    bool published(int64_t t) const { return !s_.stages.empty() && t >= s_.stages.front().first; }

    Minute& minute(int64_t t) {
        return minutes_[std::min(static_cast<size_t>(t / kMinute), minutes_.size() - 1)];
    }

    Key key_of(const Device& d) const;
    const std::string& root_of(const Device& d, Key k) const;
    Outcome fetch(int64_t t, Device& d, Key k);
    void start_boot(int64_t t, uint32_t i);
    void request(int64_t t, uint32_t i);
    void answered(int64_t t, uint32_t i, const Outcome& o);
    void step_failed(int64_t t, uint32_t i);
    void advance(int64_t t, uint32_t i);
    void offline(int64_t t, uint32_t i);
    void booted(int64_t t, uint32_t i);
    static void start_pass(Device& d) {
        d.step = Device::files;
        d.todo = 3;
        d.file = 0;
        d.pass_failed = 0;
    }
    void send_report(int64_t t, uint32_t i);
    void sample_minute(int64_t t);
    void summary(std::FILE* out, double seconds) const;

    const Scenario& s_;
    std::mt19937_64 rng_;
    Origin origin_;
    DailyCurve curve_;
    std::vector<Device> devices_;
    std::vector<std::array<EdgeEntry, k_count>> edges_;
    std::vector<Minute> minutes_;
    EventQueue queue_;
    uint64_t seq_ = 0;
    int32_t immediate_retries_;
    int64_t retry_after_ms_;
    int64_t offline_after_ms_;
    size_t events_per_request_ = 1;
    const std::string cdn_ = kCdn, origin_root_ = kOrigin,
                      report_url_ = std::string(kOrigin) + "report";
    // Each device's pending answer (one request at a time per device).
    std::vector<Outcome> pending_;
    // The first paced requests of each device (the download manager's own retries not among
    // them), when asked for.
    static constexpr size_t kTimes = 8;
    std::vector<std::pair<size_t, std::array<int64_t, kTimes>>> request_times_;
    int64_t waiting_ = 0, booted_once_ = 0, on_new_ = 0, on_previous_ = 0;
    int64_t longest_wait_ = 0, total_bytes_ = 0, boots_ = 0;
    int64_t adoption50_ = -1, adoption99_ = -1;
    int64_t offline_starts_ = 0;
};

Key Fleet::key_of(const Device& d) const {
    switch (d.step) {
        case Device::query:
            return k_extend;
        case Device::track:
            return k_track;
        case Device::manifest:
            return d.chosen == 2 ? k_manifest1 : k_manifest0;
        case Device::patches:
            return k_patches;
        case Device::files:
            if (d.want_patches & (1u << d.file)) return d.file == 0 ? k_patch0 : k_patch1;
            if (d.chosen == 2) return d.file == 0 ? k_file10 : k_file11;
            return d.file == 0 ? k_file00 : k_file01;
        default:
            return k_extend;
    }
}

// The root a request of d for k goes to; the holds are per origin, so the root names it.
const std::string& Fleet::root_of(const Device& d, Key k) const {
    if (d.step == Device::files && d.roots) return d.roots->root(d.roots->root_for(kPath[k]));
    return s_.cdn ? cdn_ : origin_root_;
}

// One request of device d for key k at time t, through its edge or to the origin.
Outcome Fleet::fetch(int64_t t, Device& d, Key k) {
    const int64_t bytes = kBytes[k];
    const int64_t transfer = static_cast<int64_t>(static_cast<double>(bytes) / d.link_bytes_ms);
    Minute& m = minute(t);
    bool to_origin = !s_.cdn;
    if (!to_origin && d.step == Device::files && d.roots) to_origin = root_of(d, k) == origin_root_;
    if (to_origin) {
        const Answer a = origin_.ask(t + s_.rtt_origin_ms / 2, bytes);
        if (a.kind == Answer::down) return {Outcome::failed, t + s_.rtt_origin_ms};
        if (a.kind == Answer::busy) return {Outcome::busy, t + s_.rtt_origin_ms};
        total_bytes_ += bytes;
        return {Outcome::ok, std::max(a.done_ms, t + transfer) + s_.rtt_origin_ms / 2,
                rollout_at(t + s_.rtt_origin_ms / 2)};
    }
    EdgeEntry& e = edges_[d.edge][k];
    ++m.lookups;
    const int64_t at_edge = t + kRttEdge / 2;
    const int64_t back = kRttEdge / 2 + transfer;
    if (e.have && at_edge < e.fresh_until) {
        // A fill under way: a live file's older copy goes out at once (use_stale updating), the
        // rest waits for it (proxy_cache_lock).
        ++m.hits;
        const int64_t ready = live(k) ? at_edge : std::max(at_edge, e.fill_done);
        return {Outcome::ok, ready + back, e.rollout};
    }
    const Answer a = origin_.ask(at_edge + kRttOriginFromEdge / 2, bytes);
    if (a.kind == Answer::down) {
        // use_stale error: a copy of any age rather than the error.
        if (e.have) {
            ++m.hits;
            return {Outcome::ok, at_edge + kRttOriginFromEdge + back, e.rollout};
        }
        return {Outcome::failed, at_edge + kRttOriginFromEdge + kRttEdge / 2};
    }
    if (a.kind == Answer::busy) return {Outcome::busy, at_edge + kRttOriginFromEdge + kRttEdge / 2};
    total_bytes_ += bytes;
    e.fill_done = a.done_ms + kRttOriginFromEdge / 2;
    e.have = true;
    e.fresh_until = live(k) ? e.fill_done + s_.live_ttl_ms : INT64_MAX;
    e.rollout = rollout_at(a.done_ms);
    return {Outcome::ok, std::max(e.fill_done, at_edge + transfer) + kRttEdge / 2, e.rollout};
}

void Fleet::start_boot(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    if (d.step != Device::idle) return;  // still running: this start is the same session
    d.step = Device::query;
    d.boot_started = t;
    d.attempt = 0;
    d.query_retry = QueryRetry();
    d.manifest_backoff = Backoff();
    d.pass_backoff = Backoff();
    d.report_backoff = Backoff();
    d.roots.reset();
    ++waiting_;
    if (d.held != 0 && offline_after_ms_ > 0) schedule(t + offline_after_ms_, i, e_offline);
    request(t, i);
}

void Fleet::request(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    // What a boot had under way when it went on offline is dropped.
    if (d.step == Device::booted || d.step == Device::idle) return;
    const Key k = key_of(d);
    if (d.holds) {
        // Retry-After: nothing goes to a held origin before its time.
        if (const int64_t w = d.holds->wait_ms(root_of(d, k), t); w > 0) {
            schedule(t + w, i, e_request);
            return;
        }
    }
    if (d.attempt == 0 && !request_times_.empty()) {
        auto& [n, times] = request_times_[i];
        if (n < times.size()) times[n++] = t;
    }
    pending_[i] = fetch(t, d, k);
    schedule(pending_[i].at + kTurnMs, i, e_answer);
}

void Fleet::answered(int64_t t, uint32_t i, const Outcome& o) {
    Device& d = devices_[i];
    if (d.step == Device::booted || d.step == Device::idle) return;
    const Key k = key_of(d);
    if (o.kind == Outcome::ok) {
        d.attempt = 0;
        if (d.step == Device::files && d.roots) d.roots->succeeded(kPath[k]);
        if (d.step == Device::track) {
            const uint32_t rollout = published(t) ? o.rollout : 0;
            d.chosen = rollout > 0 && d.bucket < rollout ? 2 : 1;
        }
        advance(t, i);
        return;
    }
    if (o.kind == Outcome::busy && retry_after_ms_ > 0) {
        if (!d.holds) d.holds = std::make_unique<OriginHolds>();
        d.holds->hold(root_of(d, k), retry_after_ms_, t, s_.retry_after_cap_ms, jitter());
    }
    // The download manager asks again at once (its next step), up to its retries.
    if (d.attempt < immediate_retries_) {
        ++d.attempt;
        request(t, i);
        return;
    }
    d.attempt = 0;
    step_failed(t, i);
}

// A request that failed all its tries: the boot's own pacing decides when it comes back.
void Fleet::step_failed(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    switch (d.step) {
        case Device::query:
            schedule(t + d.query_retry.next_ms(s_.retry_cap_ms, jitter()), i, e_request);
            return;
        case Device::track:
        case Device::manifest:
            // load_versionh_later: the next fetch starts again with the track envelope.
            d.step = Device::track;
            schedule(t + d.manifest_backoff.next_ms(s_.retry_cap_ms, jitter()), i, e_request);
            return;
        case Device::patches:
            // Without a patch index the pass fetches whole files.
            d.want_patches = 0;
            start_pass(d);
            request(t, i);
            return;
        case Device::files: {
            if (d.want_patches & (1u << d.file)) {
                // A patch that does not arrive: the whole file, at once.
                d.want_patches = static_cast<uint8_t>(d.want_patches & ~(1u << d.file));
                request(t, i);
                return;
            }
            if (!d.roots) {
                std::vector<std::string> roots{s_.cdn ? kCdn : kOrigin};
                if (s_.cdn && s_.fallback_origin) roots.emplace_back(kOrigin);
                d.roots = std::make_unique<ContentRoots>(std::move(roots));
            }
            d.roots->failed(kPath[key_of(d)]);
            d.pass_failed |= static_cast<uint8_t>(1u << d.file);
            advance(t, i);
            return;
        }
        default:
            return;
    }
}

// The next request of a boot after one that succeeded (or a file that failed its tries).
void Fleet::advance(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    switch (d.step) {
        case Device::query:
            d.step = Device::track;
            break;
        case Device::track:
            d.step = Device::manifest;
            break;
        case Device::manifest:
            if (d.chosen == d.held) {
                d.step = Device::booted;
            } else {
                d.want_patches = d.held == 1 && d.chosen == 2 ? 3 : 0;
                if (d.want_patches)
                    d.step = Device::patches;
                else
                    start_pass(d);
            }
            break;
        case Device::patches:
            start_pass(d);
            break;
        case Device::files: {
            // The files of the pass one after another, then the failed ones after the pause.
            d.todo = static_cast<uint8_t>(d.todo & ~(1u << d.file));
            if (d.todo) {
                d.file = static_cast<uint8_t>(std::countr_zero(d.todo));
                break;
            }
            if (d.pass_failed) {
                d.todo = d.pass_failed;
                d.pass_failed = 0;
                d.file = static_cast<uint8_t>(std::countr_zero(d.todo));
                schedule(t + d.pass_backoff.next_ms(s_.retry_cap_ms, jitter()), i, e_request);
                return;
            }
            d.step = Device::booted;
            break;
        }
        default:
            return;
    }
    if (d.step != Device::booted) {
        request(t, i);
        return;
    }
    booted(t, i);
}

// The offline start: a boot without a verified manifest offline_after_s after its first request
// starts the release the device holds (a good release, its files verified), if it holds one.
void Fleet::offline(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    if (d.boot_started + offline_after_ms_ != t || d.held == 0) return;
    if (d.step != Device::query && d.step != Device::track && d.step != Device::manifest) return;
    ++offline_starts_;
    d.chosen = d.held;
    d.step = Device::booted;
    booted(t, i);
}

// A boot that reached the game: its wait, its release, its start report and its session.
void Fleet::booted(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    const int64_t waited = t - d.boot_started;
    longest_wait_ = std::max(longest_wait_, waited);
    --waiting_;
    ++boots_;
    if (d.held == 0) ++booted_once_;
    if (d.held != d.chosen) {
        if (d.held == 2) --on_new_;
        if (d.held == 1) --on_previous_;
        (d.chosen == 2 ? on_new_ : on_previous_)++;
        d.held = d.chosen;
    }
    d.queued = static_cast<uint16_t>(std::min<size_t>(d.queued + 1u, report_queue::max_events));
    const double minutes =
        s_.session_median_min * std::exp(std::normal_distribution<double>(0.0, 1.0)(rng_));
    d.session_end = t + static_cast<int64_t>(minutes * kMinute);
    schedule(d.session_end, i, e_session_end);
    if (!d.reporting) {
        d.reporting = 1;
        schedule(t + kFrame, i, e_report);
    }
}

// The report sender's step: a batch to the collector on the origin; its verdict decides.
void Fleet::send_report(int64_t t, uint32_t i) {
    Device& d = devices_[i];
    d.reporting = 0;
    if (d.queued == 0 || d.step != Device::booted) return;
    const std::string& url = report_url_;
    if (d.holds) {
        if (const int64_t w = d.holds->wait_ms(url, t); w > 0) {
            d.reporting = 1;
            schedule(t + w, i, e_report);
            return;
        }
    }
    const size_t n = std::min<size_t>(d.queued, events_per_request_);
    Minute& m = minute(t);
    const Answer a = origin_.ask(t + s_.rtt_origin_ms / 2, static_cast<int64_t>(n * kReportBytes));
    const int32_t status = a.kind == Answer::ok ? 200 : a.kind == Answer::busy ? 503 : 0;
    const int64_t back = t + s_.rtt_origin_ms;
    switch (ReportSender::verdict(status)) {
        case ReportSender::Verdict::sent:
            ++m.reports;
            m.events_in += static_cast<int64_t>(n);
            [[fallthrough]];
        case ReportSender::Verdict::dropped:
            d.queued = static_cast<uint16_t>(d.queued - n);
            d.report_backoff.reset();
            if (d.queued) {
                d.reporting = 1;
                schedule(back + kFrame, i, e_report);
            }
            return;
        case ReportSender::Verdict::kept:
            if (status == 503 && retry_after_ms_ > 0) {
                if (!d.holds) d.holds = std::make_unique<OriginHolds>();
                d.holds->hold(url, retry_after_ms_, back, s_.retry_after_cap_ms, jitter());
            }
            d.reporting = 1;
            schedule(back + d.report_backoff.next_ms(s_.retry_cap_ms, jitter()), i, e_report);
            return;
    }
}

void Fleet::run(std::FILE* out) {
    const auto wall = std::chrono::steady_clock::now();
    pending_.resize(devices_.size());
    if (!s_.request_times_file.empty()) request_times_.resize(devices_.size());
    // The devices: an edge each in turn, a link, a release held, an install id and its bucket.
    std::lognormal_distribution<double> link(std::log(s_.link_median_mbit), s_.link_sigma);
    std::poisson_distribution<int> extra(s_.starts_extra_mean);
    std::vector<std::pair<int64_t, uint32_t>> starts;
    starts.reserve(devices_.size() * 2);
    for (size_t i = 0; i < devices_.size(); ++i) {
        Device& d = devices_[i];
        d.edge = static_cast<uint8_t>(i % edges_.size());
        d.link_bytes_ms = static_cast<float>(link(rng_) * 1e6 / 8 / 1000);
        d.held = uniform() < s_.held_previous ? 1 : 0;
        if (d.held == 1) ++on_previous_, ++booted_once_;
        char id[33];
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng_()),
                      static_cast<unsigned long long>(i));
        d.bucket = rollout_bucket(id, kCandidateSha);
        if (s_.start_together) {
            starts.emplace_back(0, static_cast<uint32_t>(i));
            continue;
        }
        for (int64_t day = 0; day * kDay < s_.run_ms; ++day) {
            const int n = 1 + extra(rng_);
            for (int j = 0; j < n; ++j) {
                const double u = uniform();
                starts.emplace_back(day * kDay + curve_.sample(u, uniform()),
                                    static_cast<uint32_t>(i));
            }
        }
    }
    std::sort(starts.begin(), starts.end());
    std::fprintf(out,
                 "# fleet_sim %s: %lld devices, %d edges%s, jitter %s, seed %llu, retry_cap_ms "
                 "%lld; the daily curve's floor c = %.4f\n",
                 s_.name.c_str(), static_cast<long long>(s_.devices), s_.cdn ? s_.edges : 0,
                 s_.cdn ? "" : " (no CDN)", s_.jitter ? "on" : "off",
                 static_cast<unsigned long long>(s_.seed), static_cast<long long>(s_.retry_cap_ms),
                 curve_.floor_c());
    std::fprintf(out,
                 "# minute origin_req/s origin_Mbit/s refused/s cdn_hit waiting on_previous "
                 "on_new reports events\n");
    size_t next_start = 0;
    int64_t next_minute = kMinute;
    bool cache_lost = false;
    const int64_t published_at = s_.stages.empty() ? 0 : s_.stages.front().first;
    for (;;) {
        const bool have_start = next_start < starts.size();
        const int64_t limit = have_start ? starts[next_start].first - 1 : s_.run_ms;
        const std::optional<int64_t> event = queue_.next_until(limit);
        if (!event && !have_start) break;
        const bool take_start = !event;
        const int64_t t = event ? *event : starts[next_start].first;
        if (t >= s_.run_ms) break;
        while (t >= next_minute) {
            sample_minute(next_minute);
            next_minute += kMinute;
        }
        if (!cache_lost && s_.cdn_loss_at >= 0 && t >= s_.cdn_loss_at) {
            cache_lost = true;
            for (auto& edge : edges_) edge.fill({});
        }
        if (take_start) {
            start_boot(t, starts[next_start++].second);
            continue;
        }
        const Event e = queue_.pop();
        switch (e.kind) {
            case e_request:
                request(e.t, e.device);
                break;
            case e_answer:
                answered(e.t, e.device, pending_[e.device]);
                break;
            case e_report:
                send_report(e.t, e.device);
                break;
            case e_offline:
                offline(e.t, e.device);
                break;
            case e_session_end:
                if (devices_[e.device].step == Device::booted &&
                    devices_[e.device].session_end == e.t)
                    devices_[e.device].step = Device::idle;
                break;
        }
        const double adopted = static_cast<double>(on_new_) / static_cast<double>(booted_once_);
        if (adoption50_ < 0 && adopted >= 0.5) adoption50_ = t - published_at;
        if (adoption99_ < 0 && adopted >= 0.99) adoption99_ = t - published_at;
    }
    while (next_minute <= s_.run_ms) {
        sample_minute(next_minute);
        next_minute += kMinute;
    }
    const auto& arrived = origin_.per_second();
    const auto& bytes = origin_.bytes_per_second();
    const auto& refused = origin_.refused_per_second();
    for (size_t i = 0; i + 1 < minutes_.size(); ++i) {
        const Minute& m = minutes_[i];
        int64_t requests = 0, sent = 0, refusals = 0;
        for (size_t sec = i * 60; sec < i * 60 + 60 && sec < arrived.size(); ++sec) {
            requests += arrived[sec];
            sent += bytes[sec];
            refusals += refused[sec];
        }
        std::fprintf(out, "%zu %.2f %.2f %.2f %.4f %lld %lld %lld %lld %lld\n", i + 1,
                     static_cast<double>(requests) / 60.0,
                     static_cast<double>(sent) * 8 / 60.0 / 1e6,
                     static_cast<double>(refusals) / 60.0,
                     m.lookups ? static_cast<double>(m.hits) / static_cast<double>(m.lookups) : 1.0,
                     static_cast<long long>(m.waiting), static_cast<long long>(m.on_previous),
                     static_cast<long long>(m.on_new), static_cast<long long>(m.reports),
                     static_cast<long long>(m.events_in));
    }
    if (!request_times_.empty()) {
        std::ofstream f(s_.request_times_file);
        for (const auto& [n, times] : request_times_) {
            for (size_t j = 0; j < n; ++j) f << (j ? " " : "") << times[j] - times[0];
            f << '\n';
        }
        if (!f) std::fprintf(stderr, "fleet_sim: cannot write %s\n", s_.request_times_file.c_str());
    }
    if (!s_.seconds_file.empty()) {
        // The origin's arrivals per second from the outage to the end of the recovery window.
        std::ofstream f(s_.seconds_file);
        for (int64_t sec = s_.outage_at / kSecond - 60;
             sec < (s_.outage_at + s_.outage_ms + s_.recovery_ms) / kSecond; ++sec)
            if (sec >= 0 && static_cast<size_t>(sec) < arrived.size())
                f << sec << ' ' << arrived[static_cast<size_t>(sec)] << ' '
                  << refused[static_cast<size_t>(sec)] << '\n';
    }
    summary(out, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
}

void Fleet::sample_minute(int64_t t) {
    Minute& m = minutes_[std::min(static_cast<size_t>(t / kMinute) - 1, minutes_.size() - 1)];
    m.waiting = waiting_;
    m.on_previous = on_previous_;
    m.on_new = on_new_;
}

std::string hours_text(int64_t ms) {
    if (ms < 0) return "not reached";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f h", static_cast<double>(ms) / kHour);
    return text;
}

void Fleet::summary(std::FILE* out, double seconds) const {
    const auto& per_second = origin_.per_second();
    // The steady rate: the mean over hour 3 to 4 (0 for a run that ends before it); the peak:
    // the highest second from the outage's start to the end of the recovery window.
    int64_t steady = 0;
    for (int64_t sec = 3 * 3600; sec < 4 * 3600 && sec < s_.run_ms / kSecond; ++sec)
        steady += per_second[static_cast<size_t>(sec)];
    const double steady_rps = static_cast<double>(steady) / 3600.0;
    int32_t peak = 0, day_peak = 0;
    int64_t peak_at = 0, day_peak_at = 0;
    const int64_t from = s_.outage_at / kSecond,
                  to = (s_.outage_at + s_.outage_ms + s_.recovery_ms) / kSecond;
    for (size_t sec = 0; sec < per_second.size(); ++sec) {
        if (per_second[sec] > day_peak) {
            day_peak = per_second[sec];
            day_peak_at = static_cast<int64_t>(sec);
        }
        if (static_cast<int64_t>(sec) >= from && static_cast<int64_t>(sec) < to &&
            per_second[sec] > peak) {
            peak = per_second[sec];
            peak_at = static_cast<int64_t>(sec);
        }
    }
    std::fprintf(out, "# summary of %s\n", s_.name.c_str());
    std::fprintf(out, "boots %lld, of devices on the new release %lld of %lld\n",
                 static_cast<long long>(boots_), static_cast<long long>(on_new_),
                 static_cast<long long>(booted_once_));
    std::fprintf(out,
                 "origin: %lld answered 503, %lld refused while down; the day's peak %d req/s at "
                 "%.3f h\n",
                 static_cast<long long>(origin_.busy()), static_cast<long long>(origin_.refused()),
                 day_peak, static_cast<double>(day_peak_at) / 3600.0);
    std::fprintf(
        out, "origin peak through the outage and recovery %d req/s at %.3f h; steady %.2f req/s\n",
        peak, static_cast<double>(peak_at) / 3600.0, steady_rps);
    std::fprintf(out,
                 "time to 50%% adoption %s, to 99%% %s (from publication; %.1f%% at the end)\n",
                 hours_text(adoption50_).c_str(), hours_text(adoption99_).c_str(),
                 100.0 * static_cast<double>(on_new_) / static_cast<double>(booted_once_));
    std::fprintf(out, "offline starts %lld\n", static_cast<long long>(offline_starts_));
    std::fprintf(out, "longest wait %.1f s\n", static_cast<double>(longest_wait_) / 1000.0);
    std::fprintf(out, "total bytes from the origin %.3f GB\n",
                 static_cast<double>(total_bytes_) / 1e9);
    std::fprintf(out, "simulated in %.1f s\n", seconds);
    std::fprintf(out, "origin peak/steady %.2f\n",
                 steady_rps > 0 ? static_cast<double>(peak) / steady_rps : 0.0);
}

int64_t hours_ms(const char* text) {
    return static_cast<int64_t>(std::stod(text) * kHour);
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(why.empty() ? stdout : stderr,
                 "%s%s"
                 "usage: fleet_sim [--devices N] [--seed S] [--no-jitter] [--no-cdn] [--edges E]\n"
                 "  [--origin-rps R] [--origin-gbit G] [--retry-after VALUE] [--outage-at H]\n"
                 "  [--outage-min M] [--cdn-loss-at H] [--fallback-origin] [--peak-hour H]\n"
                 "  [--hours H] [--name NAME] [--out FILE] [--standard-set DIR] [--seconds FILE]\n"
                 "  [--start-together] [--rtt-ms MS] [--request-times FILE] [--held SHARE]\n"
                 "  [--offline-after-s S]\n",
                 why.empty() ? "" : "fleet_sim: ", why.empty() ? "" : (why + "\n").c_str());
    std::exit(why.empty() ? 0 : 2);
}

}  // namespace
}  // namespace dlaunch

int main(int argc, char** argv) {
    using namespace dlaunch;
    Scenario s;
    // The host setting's value as the launcher reads it (its default: no settings file here).
    s.retry_cap_ms = boot_settings::retry_cap_ms();
    s.retry_after_cap_ms = boot_settings::retry_after_cap_ms();
    s.offline_after_ms = offline_start::after_ms();
    std::string out, set_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--help")
                usage("");
            else if (a == "--devices")
                s.devices = std::stoll(value());
            else if (a == "--seed")
                s.seed = std::stoull(value());
            else if (a == "--no-jitter")
                s.jitter = false;
            else if (a == "--no-cdn")
                s.cdn = false;
            else if (a == "--edges")
                s.edges = std::stoi(value());
            else if (a == "--origin-rps")
                s.origin_rps = std::stod(value());
            else if (a == "--origin-gbit")
                s.origin_bit_s = std::stod(value()) * 1e9;
            else if (a == "--retry-after")
                s.retry_after = value();
            else if (a == "--outage-at")
                s.outage_at = hours_ms(value());
            else if (a == "--outage-min")
                s.outage_ms = static_cast<int64_t>(std::stod(value()) * kMinute);
            else if (a == "--cdn-loss-at")
                s.cdn_loss_at = hours_ms(value());
            else if (a == "--offline-after-s")
                s.offline_after_ms = static_cast<int64_t>(std::stod(value()) * kSecond);
            else if (a == "--held")
                s.held_previous = std::stod(value());
            else if (a == "--start-together")
                s.start_together = true;
            else if (a == "--rtt-ms")
                s.rtt_origin_ms = std::stoll(value());
            else if (a == "--request-times")
                s.request_times_file = value();
            else if (a == "--fallback-origin")
                s.fallback_origin = true;
            else if (a == "--peak-hour")
                s.peak_hour = std::stod(value());
            else if (a == "--hours")
                s.run_ms = hours_ms(value());
            else if (a == "--name")
                s.name = value();
            else if (a == "--out")
                out = value();
            else if (a == "--seconds")
                s.seconds_file = value();
            else if (a == "--standard-set")
                set_dir = value();
            else
                usage("unknown argument " + a);
        } catch (const std::logic_error&) {
            usage("not a number after " + a);
        }
    }
    if (s.devices < 1 || s.devices > UINT32_MAX) usage("--devices must be 1 to 4294967295");
    if (s.edges < 1 || s.edges > 255) usage("--edges must be 1 to 255");
    if (set_dir.empty()) {
        std::FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "fleet_sim: cannot write %s: %s\n", out.c_str(),
                         std::strerror(errno));
            return 1;
        }
        Fleet(s).run(f);
        if (f != stdout) std::fclose(f);
        return 0;
    }
    // The standard runs, a thread each: as given, without jitter, without the CDN, with a CDN
    // that loses its cache an hour after the release reached everyone, and as given for three
    // days (adoption goes on past the first).
    std::vector<Scenario> runs(5, s);
    runs[0].name = "standard";
    runs[1].name = "no-jitter";
    runs[1].jitter = false;
    runs[2].name = "no-cdn";
    runs[2].cdn = false;
    runs[3].name = "cdn-loss";
    runs[3].cdn_loss_at = 9 * kHour;
    runs[4].name = "three-days";
    runs[4].run_ms = 3 * kDay;
    const auto wall = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<int> failed(runs.size(), 0);
    for (size_t r = 0; r < runs.size(); ++r)
        runs[r].seconds_file = set_dir + "/" + runs[r].name + ".seconds.txt";
    for (size_t r = 0; r < runs.size(); ++r)
        threads.emplace_back([&, r] {
            const std::string path = set_dir + "/" + runs[r].name + ".txt";
            const std::string part = path + ".part";
            std::FILE* f = std::fopen(part.c_str(), "w");
            if (!f) {
                std::fprintf(stderr, "fleet_sim: cannot write %s: %s\n", part.c_str(),
                             std::strerror(errno));
                failed[r] = 1;
                return;
            }
            Fleet(runs[r]).run(f);
            if (std::fclose(f) != 0 || std::rename(part.c_str(), path.c_str()) != 0) {
                std::fprintf(stderr, "fleet_sim: cannot write %s: %s\n", path.c_str(),
                             std::strerror(errno));
                failed[r] = 1;
            }
        });
    for (auto& t : threads) t.join();
    for (size_t r = 0; r < runs.size(); ++r) {
        if (failed[r]) return 1;
        std::ifstream in(set_dir + "/" + runs[r].name + ".txt");
        std::string line;
        bool summary = false;
        while (std::getline(in, line)) {
            if (line.rfind("# summary", 0) == 0) summary = true;
            if (summary) std::printf("%s\n", line.c_str());
        }
    }
    std::printf("the %zu runs took %.1f s\n", runs.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
    return 0;
}
