#pragma once
// The dashboard of dlaunch-serve --reports FILE --content DIR: GET /dashboard, its page (the
// files of serve/dashboard/, embedded in the program, no outside address), and GET /api/health
// (serve/dashboard_api.h; ?hours=N, 1 to 8760, 72 by default).
#include <httplib.h>

#include <functional>
#include <string>

namespace dlaunch::serve {

// Adds the routes; `complain` gets a line for each request that failed on the server's side.
void add_dashboard_routes(httplib::Server& server, const std::string& reports_file,
                          const std::string& content_dir,
                          std::function<void(const std::string&)> complain);

}  // namespace dlaunch::serve
