/*
 * A start is confirmed by one handler with two ways in: the hook E_api::onHealthy, armed only
 * while ReleaseBook has a start open, and a frame routine that calls E_api::markHealthy at a
 * deadline. The handler marks the release before it trims, because the mark returns the previous
 * good release that the trim must keep.
 */
#include "boot/release_health.h"

#include "boot/cache_trim.h"
#include "boot/release_book.h"
#include "config/host_settings.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

void on_healthy() {
    // Disarmed first, so a later report in the same run neither marks nor trims again.
    E_api::onHealthy = nullptr;
    const std::optional<std::string> before = ReleaseBook::mark_healthy();
    if (!before) return;
    const std::string origin = ReleaseBook::describe(ReleaseBook::last_origin());
    Eutil::log2file(
        "[release] the start of",
        ReleaseBook::name(ReleaseBook::version(ReleaseBook::current()), ReleaseBook::current()),
        "is healthy", origin.empty() ? "(version-1 files)" : "(" + origin + ")");
    // This release and the one that was good before it: a later start that fails falls back
    // to one of them.
    const CacheTrim t = trim_cache({ReleaseBook::current(), *before}, {});
    if (!t.removed.empty())
        Eutil::log2file("[release] the cache keeps the current and the good release; removed",
                        t.removed.size(), "files,", t.bytes, "bytes");
}

}  // namespace

void watch_release_health() {
    if (!ReleaseBook::start_open()) return;
    E_api::onHealthy = Action(&on_healthy);
    E_runtime* host = E_api::runtime;
    if (!host) return;
    // Widened to 64 bits before multiplying: 30 gives timeNow + 30000, and a negative setting
    // counts as 0.
    const int64_t due =
        E_api::timeNow + int64_t{std::max(HostSettings::get_int("health_seconds"), 0)} * 1000;
    host->start_routine(engine::Component::Step([due] {
        // True ends the routine: the start may have been closed before the deadline.
        if (!ReleaseBook::start_open()) return true;
        if (E_api::timeNow < due) return false;
        E_api::markHealthy();
        return true;
    }));
}

}  // namespace dlaunch
