#pragma once
// ReportSender: sends the queued start reports (report_queue) to the collector as JSON arrays
// of at most report_queue::max_request_bytes, one request at a time, through the engine's HTTP
// transport (so on its network thread, with the downloads' TLS and ca_file). Stepped from a
// frame routine: a step only polls, never waits. The answer decides what becomes of the sent
// events: 2xx removes them; 400-499 but 408 and 429 drops them with an error record (the
// collector will never take them); anything else, and no answer, keeps them for a later try
// after the downloads' backoff (capped by "retry_cap_ms"), or a later start; a 429 or 503 with
// Retry-After holds the collector's origin that long at least (origin_holds()), and a hold of
// that origin by anyone delays the next try. Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "boot/report_queue.h"
#include "util/backoff.h"

namespace dlaunch {

namespace engine {
class HttpRequest;
class KeyValueStore;
}  // namespace engine

class ReportSender {
  public:
    explicit ReportSender(std::string url);
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Polls the request in flight and sends the next batch when one is due, at `now_ms` of the
    // frame clock, with the queue of `store`.
    void step(int64_t now_ms, engine::KeyValueStore& store);
    // A request is in flight.
    bool sending() const { return request_ != nullptr; }
    // When the next try is due after a failure (frame-clock ms); 0 when none is waiting.
    int64_t next_try_ms() const { return next_ms_; }

    // What an answer's status does to the events it carried.
    enum class Verdict { sent, dropped, kept };
    static Verdict verdict(int32_t status);

  private:
    void finished(int64_t now_ms, engine::KeyValueStore& store);

    std::string url_;
    std::unique_ptr<engine::HttpRequest> request_;
    std::vector<report_queue::Item> in_flight_;
    int64_t next_ms_ = 0;
    Backoff backoff_;
};

}  // namespace dlaunch
