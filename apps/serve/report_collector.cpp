/*
 * Turns one request body into an HTTP status and a reason: size check, read_batch, then
 * Store::add, stopping at the first that fails. collect knows nothing of HTTP objects, and the
 * route's handler only copies its Answer into the response.
 */
#include "serve/report_collector.h"

#include <ctime>
#include <stdexcept>

#include "common/report_table.h"

namespace dlaunch::reports {

Answer collect(Store& store, std::string_view body, int64_t now) {
    if (body.size() > max_request_bytes)
        return {413, "the body is over " + std::to_string(max_request_bytes) + " bytes"};
    Batch batch = read_batch(body);
    if (!batch.error.empty()) return {400, std::move(batch.error)};
    try {
        store.add(batch.rows, now);
    } catch (const std::runtime_error& e) {
        // Store::add has rolled back by the time it throws, so the client can send the same batch
        // again in full.
        return {500, e.what()};
    }
    return {};
}

void add_report_route(httplib::Server& server, Store& store,
                      std::function<void(const std::string&)> complain) {
    server.set_payload_max_length(max_request_bytes);
    // A proxy in front keeps its connections to the collector; httplib's default closes one
    // after 5 requests.
    server.set_keep_alive_max_count(1000);
    // The handler keeps a reference to `store`, which must outlive the server. httplib runs
    // handlers on several threads, so `complain` must bear concurrent calls.
    server.Post("/report", [&store, complain = std::move(complain)](const httplib::Request& req,
                                                                    httplib::Response& res) {
        const Answer a = collect(store, req.body, static_cast<int64_t>(std::time(nullptr)));
        if (a.status == 500) complain(a.reason);
        res.status = a.status;
        if (!a.reason.empty()) res.set_content(a.reason + "\n", "text/plain");
    });
}

}  // namespace dlaunch::reports
