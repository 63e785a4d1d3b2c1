#pragma once
// POST /report of dlaunch-serve --reports: a batch of start reports stored as a whole, or
// refused as a whole with the reason. Nothing of the request but its body is kept: no address,
// no header.
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "serve/report_store.h"

namespace dlaunch::reports {

struct Answer {
    int status = 204;    // 204 stored (resent events included), 400 refused, 413 too large,
                         // 500 the store failed
    std::string reason;  // for 400, 413 and 500
};

// The answer to `body`, received at `now` (UTC seconds of the collector's clock).
Answer collect(Store& store, std::string_view body, int64_t now);

// Adds POST /report to `server`, with the body bound to common/report_table.h's
// max_request_bytes (larger bodies get 413 before they are read into memory). A failure of the
// store goes to `complain` as well as into the 500.
void add_report_route(httplib::Server& server, Store& store,
                      std::function<void(const std::string&)> complain);

}  // namespace dlaunch::reports
