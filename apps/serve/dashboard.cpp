/*
 * Registers the dashboard's routes on an httplib server: fixed page files from a table embedded in
 * the program, and the JSON of /api/health. The page files are looked up once, while the routes
 * are added, so a missing one throws there and not at a request. The health route checks hours,
 * then has health_api make the body anew with the current time; an exception becomes a line for
 * complain and a status 500.
 */
#include "serve/dashboard.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/embedded_file.h"
#include "serve/dashboard_api.h"

// The page's files, embedded by the build (dlaunch_embed_files in cmake/dlaunch_embed.cmake,
// called from apps/CMakeLists.txt).
extern "C" __attribute__((visibility("hidden")))
const dlaunch_embedded_file dlaunch_dashboard_files[];

namespace dlaunch::serve {

namespace {

constexpr int64_t kDefaultHours = 72;
// 8760, a number the text of the 400 answer repeats; hours_of also relies on it having no more
// than 4 digits.
constexpr int64_t kMaxHours = 24 * 365;

std::string_view embedded(const char* name) {
    // The table ends with an entry whose name is null. The result is a view of the table's bytes,
    // not a copy.
    for (const dlaunch_embedded_file* f = dlaunch_dashboard_files; f->name; ++f)
        if (std::strcmp(f->name, name) == 0)
            return {reinterpret_cast<const char*>(f->bytes), f->size};
    throw std::logic_error(std::string("the dashboard file ") + name + " is not in the program");
}

// The page loads nothing from elsewhere, and nothing of it is kept: the figures change.
void page_headers(httplib::Response& res) {
    // The browser also refuses inline scripts and styles under this policy, so page code has to
    // stay in files of its own. Kinds not listed, such as fonts, fall back to 'none'.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; img-src 'self'");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ?hours=N: 1 to kMaxHours; nothing for anything else.
std::optional<int64_t> hours_of(const httplib::Request& req) {
    // Only an absent parameter means the default; an empty one, as in ?hours=, is refused below.
    if (!req.has_param("hours")) return kDefaultHours;
    const std::string v = req.get_param_value("hours");
    // Four digits keep n below 10000, so the sum cannot overflow. Refusing a leading 0 rules out 0
    // itself as well as forms like 072.
    if (v.empty() || v.size() > 4 || v[0] == '0') return std::nullopt;
    int64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > kMaxHours) return std::nullopt;
    return n;
}

}  // namespace

void add_dashboard_routes(httplib::Server& server, const std::string& reports_file,
                          const std::string& content_dir,
                          std::function<void(const std::string&)> complain) {
    struct File {
        const char* target;
        const char* name;
        const char* type;
    };
    static constexpr File kFiles[] = {
        {"/dashboard", "index.html", "text/html; charset=utf-8"},
        {"/dashboard/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
        {"/dashboard/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
        {"/dashboard/icon.svg", "icon.svg", "image/svg+xml"},
    };
    for (const File& f : kFiles) {
        const std::string_view bytes = embedded(f.name);
        server.Get(f.target,
                   [bytes, type = f.type](const httplib::Request&, httplib::Response& res) {
                       page_headers(res);
                       res.set_content(bytes.data(), bytes.size(), type);
                   });
    }
    // Copies the captures: the handler runs after this function has returned, when references to
    // its parameters could dangle.
    server.Get("/api/health", [=](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        const std::optional<int64_t> hours = hours_of(req);
        if (!hours) {
            res.status = 400;
            res.set_content("hours: a whole number from 1 to 8760\n", "text/plain");
            return;
        }
        try {
            res.set_content(health_api(reports_file, content_dir, now_utc_s(), *hours),
                            "application/json");
        } catch (const std::exception& e) {
            // health_api threw before set_content ran, so the reason goes to complain and not into
            // the answer.
            complain(std::string("/api/health: ") + e.what());
            res.status = 500;
        }
    });
}

}  // namespace dlaunch::serve
