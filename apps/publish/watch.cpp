/*
 * Polls one release track and halts its staged candidate when the health figures speak against it.
 * Each round of run reads the track's envelope afresh, gathers figures for candidate and base over
 * the same scope, and has judge compare them. No lock is held between that read and the halt, so
 * halt_staged checks the pointer again before it writes. The loop ends on a halt, a signal or an
 * exception; a track with nothing staged is just polled again.
 */
#include "publish/watch.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "publish/health_reports.h"
#include "util/release_envelope.h"

namespace dlaunch::publish::watch {

namespace {

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A line of the watch's log on stdout, with its UTC time: run as a service, stdout is its log.
void say(const std::string& text) {
    std::cout << ReleaseEnvelope::utc_text(now_utc_s()) << " " << text << std::endl;
}

std::string pointer_text(const TrackEnvelope::Pointer& p) {
    return "release " + std::to_string(p.release) + " (" + p.sha256.substr(0, 12) + ")";
}

// Waits up to `seconds` for SIGINT or SIGTERM (blocked, so they wait as pending); the signal, or
// 0 when the time passed.
int wait_for_signal(int64_t seconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The deadline is fixed once on the steady clock, so a retry after an interruption waits only
    // for the time left, and a change of the system time does not matter.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) return 0;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // The nanosecond part must stay below one billion: 2500000000 ns left becomes 2 s and
        // 500000000 ns.
        timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int sig = sigtimedwait(&set, nullptr, &t);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
        // EINTR means a handler for some other signal ran, so the loop goes round with the time
        // left.
        if (errno != EINTR)
            throw std::runtime_error(std::string("Failed to wait for a signal: ") +
                                     std::strerror(errno));
    }
}

}  // namespace

int run(const Options& o, const Signer& signer) {
    const std::string doing = "Refused to watch track " + o.track + " in '" + o.dir + "'";
    std::optional<TrackEnvelope> seen;  // the pointer of the last check
    bool was_staged = false;
    for (bool first = true;; first = false) {
        if (!first)
            if (const int sig = wait_for_signal(o.every_s)) {
                say("stopped by " + std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + "; track " +
                    o.track + " left as it is");
                // The shell's convention for death by signal: 130 for SIGINT (2), 143 for SIGTERM
                // (15).
                return 128 + sig;
            }
        const std::optional<TrackEnvelope> e = read_track(o.dir, o.track);
        if (!e) throw std::runtime_error(doing + ": it has no envelope");
        // A base with rollout 1250 is staged; a base with rollout 0 is a halted track, and no base
        // means the release is for everyone.
        const bool staged = e->base && e->rollout > 0;
        // Logs the first check and then only a new candidate or a change of staged state; a new
        // rollout share alone adds no line.
        if (!seen || !(seen->release == e->release) || staged != was_staged)
            say("track " + o.track + " seq " + std::to_string(e->seq) + ": " +
                (staged
                     ? "watching candidate " + pointer_text(e->release) + " at " +
                           percent_text(e->rollout) + ", base " + pointer_text(*e->base)
                     : pointer_text(e->release) + " at " + percent_text(e->rollout) +
                           (e->base ? ", halted" : " for everyone") + "; nothing staged, waiting"));
        seen = e;
        was_staged = staged;
        if (!staged) continue;

        const std::optional<int64_t> since = candidate_since(o.dir, *e);
        // Without the history of its envelopes the live one's seq says too little: from now on.
        const health::Scope scope{o.track, o.track == kProduction, e->pf,
                                  since ? since : std::optional<int64_t>(now_utc_s())};
        const health::Figures candidate =
            health::figures_since(o.reports, scope, {e->release.release, e->release.sha256});
        const health::Figures base =
            health::figures_since(o.reports, scope, {e->base->release, e->base->sha256});
        const Verdict v = judge(candidate, base, o.limits);
        if (!v.halt) {
            say("check: " + v.why);
            continue;
        }
        const std::optional<std::string> halted = halt_staged(o.dir, o.track, e->release, signer);
        if (!halted) {
            say("not halting: track " + o.track + " was moved meanwhile, following it (" + v.why +
                ")");
            // The next round reads the moved pointer and judges that one instead.
            continue;
        }
        say("halted track " + o.track + " (candidate " + pointer_text(e->release) + " since " +
            ReleaseEnvelope::utc_text(*scope.since) + "): " + v.why);
        std::cout << *halted << std::flush;
        return 0;
    }
}

}  // namespace dlaunch::publish::watch
