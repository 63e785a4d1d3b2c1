/*
 * Runs as a small state machine driven by step: idle, waiting until next_ms_, or one request in
 * flight with its events held in in_flight_. Events stay in the store until an answer settles
 * them, so a request cut short by a failure or by the end of the process loses nothing. The price
 * is that the collector may receive an event twice.
 */
#include "boot/report_sender.h"

#include <algorithm>
#include <exception>

#include "boot/boot_settings.h"
#include "engine/clock.h"
#include "engine/http.h"
#include "engine/key_value_store.h"
#include "net/retry_after.h"
#include "util/eutil.h"

namespace dlaunch {

ReportSender::ReportSender(std::string url) : url_(std::move(url)) {}

ReportSender::~ReportSender() {
    if (request_) request_->dispose();
}

ReportSender::Verdict ReportSender::verdict(int32_t status) {
    if (status >= 200 && status <= 299) return Verdict::sent;
    if (status >= 400 && status <= 499 && status != 408 && status != 429) return Verdict::dropped;
    return Verdict::kept;
}

void ReportSender::step(int64_t now_ms, engine::KeyValueStore& store) {
    if (request_) {
        if (!request_->is_done()) return;
        // This may set next_ms_, so the wait is checked afterwards. After a settled answer it is
        // 0, and the next batch can leave in this same step.
        finished(now_ms, store);
    }
    if (now_ms < next_ms_) return;
    // The collector's origin may be held by a Retry-After, its own or the downloads'.
    if (const int64_t wait = origin_holds().wait_ms(url_, now_ms); wait > 0) {
        // Remembered, so the steps until then return early without asking the holds again.
        next_ms_ = now_ms + wait;
        return;
    }
    std::vector<report_queue::Item> items;
    try {
        items = report_queue::batch(report_queue::all(store));
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[report] cannot read the queue:", e);
        return;
    }
    if (items.empty()) return;
    request_ = engine::http().post_body(url_, report_queue::body(items), "application/json");
    // An answer is a status and a few words; a large body is not the collector's.
    request_->set_byte_limit(64 * 1024);
    request_->send();
    // Kept so that exactly these events are removed later, even if others are queued meanwhile.
    in_flight_ = std::move(items);
}

void ReportSender::finished(int64_t now_ms, engine::KeyValueStore& store) {
    // Everything needed from the answer is copied out before the request is disposed.
    const int32_t status = request_->status();
    const std::string error = request_->error();
    const std::string retry_after = request_->retry_after();
    request_->dispose();
    request_.reset();
    std::vector<report_queue::Item> items = std::move(in_flight_);
    in_flight_.clear();
    const Verdict v = verdict(status);
    if (v == Verdict::kept) {
        int64_t ms = backoff_.next_ms(boot_settings::retry_cap_ms());
        if ((status == 429 || status == 503) && !retry_after.empty()) {
            // Retry-After may be a number of seconds or an HTTP date, so the parser needs the UTC
            // time as well.
            if (const auto delay =
                    parse_retry_after(retry_after, engine::utc_ms_of_local(now_ms))) {
                OriginHolds& holds = origin_holds();
                holds.hold(url_, *delay, now_ms, boot_settings::retry_after_cap_ms(),
                           Backoff::uniform());
                // The longer wait wins: a backoff of 2000 ms under a hold of 30000 ms waits 30000.
                ms = std::max(ms, holds.wait_ms(url_, now_ms));
            }
        }
        next_ms_ = now_ms + ms;
        Eutil::log2fileWarn("[report]", items.size(), "events not taken by", url_,
                            error.empty() ? "HTTP " + std::to_string(status) : error,
                            "- trying again in", ms, "ms");
        return;
    }
    // Sent and refused both count as an answer, so the next failure starts from the shortest
    // backoff.
    backoff_.reset();
    next_ms_ = 0;
    if (v == Verdict::dropped)
        Eutil::log2fileErr("[report] the collector", url_, "refused", items.size(),
                           "events with HTTP", status, "- dropped:", error);
    // If the removal fails, the events are still queued and go out again with a later batch.
    try {
        report_queue::remove(store, items);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[report] cannot remove the sent events from the queue:", e);
    }
}

}  // namespace dlaunch
