// dlaunch-serve: a content server for development and tests. Serves the files under --root on
// 127.0.0.1, with ETag and Last-Modified and single byte ranges (If-Range honoured), and answers
// the remote environment query GET /sd/extend; with --reports it also collects start reports
// (POST /report, serve/report_collector.h), and with --content too the dashboard of the
// publisher's folder DIR (GET /dashboard and /api/health, serve/dashboard.h). Prints the address
// it listens on as its first line, then one line per request (method, target, status). Stops on
// SIGINT or SIGTERM. Exit codes: 0 stopped by a signal, 1 failure (message on stderr), 2 bad
// command line.
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "engine/chars.h"
#include "serve/content_files.h"
#include "serve/dashboard.h"
#include "serve/report_collector.h"
#include "serve/report_store.h"

namespace fs = std::filesystem;

namespace {

using namespace dlaunch::serve;

constexpr const char* kUsage =
    "usage: dlaunch-serve --root DIR [--port N] [--extend FILE] [--reports FILE.sqlite\n"
    "                     [--content DIR]]\n"
    "       dlaunch-serve --reports FILE.sqlite [--content DIR] [--port N]\n"
    "\n"
    "  --root DIR       the folder to serve (content for android goes in DIR/android/)\n"
    "  --port N         the port on 127.0.0.1; 0 (the default) picks a free one\n"
    "  --extend FILE    the answer to GET /sd/extend, read at each request; by default\n"
    "                   {\"data\":{\"rpath_new\":\"http://127.0.0.1:PORT/\"}}\n"
    "  --reports FILE   collect start reports (POST /report) into this SQLite file,\n"
    "                   created when missing\n"
    "  --content DIR    with --reports: the dashboard (GET /dashboard, GET /api/health)\n"
    "                   of the tracks of the publisher's folder DIR (its --out)\n";

namespace cl = dlaunch::command_line;

struct Options {
    std::optional<fs::path> root;  // absent only for a collector of reports alone
    int port = 0;
    std::optional<fs::path> extend;
    std::optional<fs::path> reports;
    std::optional<fs::path> content;
};

Options parse(int argc, char** argv) {
    cl::Args args(std::vector<std::string>(argv + 1, argv + argc), cl::Args::Values::any);
    Options o;
    std::optional<std::string> root, port, extend, reports, content;
    while (!args.done()) {
        const std::string& flag = args.next();
        if (flag == "--root") {
            args.value_once(flag, root);
        } else if (flag == "--port") {
            args.value_once(flag, port);
            o.port = static_cast<int>(
                cl::whole_number(flag, *port, 0, 65535, "a number from 0 to 65535"));
        } else if (flag == "--extend") {
            args.value_once(flag, extend);
        } else if (flag == "--reports") {
            args.value_once(flag, reports);
        } else if (flag == "--content") {
            args.value_once(flag, content);
        } else {
            cl::unknown(flag);
        }
    }
    if (content && !reports)
        throw cl::UsageError("--content needs --reports: the dashboard shows their figures");
    if (reports) o.reports = *reports;
    if (!reports || root) o.root = cl::required(root, "--root");
    if (extend) o.extend = *extend;
    if (content) o.content = *content;
    return o;
}

// Request targets come from the network: bytes that could drive a terminal are shown escaped.
std::string printable(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        if (dlaunch::chars::is_control(ch)) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(ch));
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << std::endl;
}

void complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cerr << "dlaunch-serve: " << line << std::endl;
}

int serve(const Options& o) {
    std::error_code ec;
    fs::path root;
    if (o.root) {
        root = fs::canonical(*o.root, ec);
        if (ec || !fs::is_directory(root, ec)) {
            complain("Failed to serve '" + o.root->string() +
                     "': " + (ec ? ec.message() : std::string("not a folder")));
            return 1;
        }
    }
    std::unique_ptr<dlaunch::reports::Store> reports;
    if (o.reports) {
        try {
            reports = std::make_unique<dlaunch::reports::Store>(*o.reports);
        } catch (const std::runtime_error& e) {
            complain(e.what());
            return 1;
        }
    }
    std::string content;  // "DIR/"
    if (o.content) {
        if (!fs::is_directory(*o.content, ec)) {
            complain("Failed to show the dashboard of '" + o.content->string() +
                     "': " + (ec ? ec.message() : std::string("not a folder")));
            return 1;
        }
        content = o.content->string();
        if (!content.ends_with('/')) content += '/';
    }
    if (o.extend) {
        const Content c = read_whole(*o.extend);
        if (!c.bytes) {
            complain("Failed to read '" + o.extend->string() + "': " + c.error);
            return 1;
        }
    }

    // The signals are taken by sigwait below; every thread started from here on inherits the
    // mask, so none of httplib's workers is interrupted by them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    // Idle keep-alive connections hold a worker until this passes, which also bounds how long a
    // stop waits for them.
    server.set_keep_alive_timeout(2);
    // httplib's default adds SO_REUSEPORT, with which a second server on a busy port would bind
    // and silently share the traffic; a port in use must be a failure.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A response goes out as two writes (headers, body); with Nagle on, the body of a small file
    // on a kept-alive connection waits for the client's delayed ACK, some 40 ms.
    server.set_tcp_nodelay(true);
    std::string base;  // the address, once bound

    // Before the content files' catch-all route: the first matching route answers.
    if (o.content)
        add_dashboard_routes(server, o.reports->string(), content,
                             [](const std::string& why) { complain(why); });
    if (o.root) {
        server.Get("/sd/extend", [&](const httplib::Request&, httplib::Response& res) {
            if (!o.extend) {
                res.set_content("{\"data\":{\"rpath_new\":\"" + base + "\"}}", "application/json");
                return;
            }
            Content c = read_whole(*o.extend);
            if (c.bytes) {
                res.set_content(std::move(*c.bytes), "application/json");
            } else {
                complain("Failed to read '" + o.extend->string() + "': " + c.error);
                res.status = 500;
            }
        });
        server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
            // Ranges are answered here: httplib would cut the body of any status, If-Range unread.
            const_cast<httplib::Request&>(req).ranges.clear();
            const Lookup found = lookup(root, req.path);
            res.status = found.status;
            if (found.status != 200) return;
            Content c = read_whole(found.file);
            if (!c.bytes) {
                complain("Failed to read '" + found.file.string() + "': " + c.error);
                res.status = 500;
                return;
            }
            const Validators v = validators_of(found.file);
            if (!v.etag.empty()) {
                res.set_header("ETag", v.etag);
                res.set_header("Last-Modified", v.last_modified);
            }
            res.set_header("Accept-Ranges", "bytes");
            const std::string if_range = req.get_header_value("If-Range");
            const bool same = if_range.empty() || if_range == v.etag || if_range == v.last_modified;
            ByteRange range;
            const bool ranged = same && req.has_header("Range") && [&] {
                const auto r = parse_range(req.get_header_value("Range"), c.bytes->size());
                if (r) range = *r;
                return r.has_value();
            }();
            if (ranged && range.unsatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(c.bytes->size()));
                return;
            }
            if (ranged) {
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" +
                                                    std::to_string(c.bytes->size()));
                c.bytes = c.bytes->substr(range.first, range.last - range.first + 1);
            }
            res.set_content(std::move(*c.bytes), "application/octet-stream");
        });
    }
    if (reports)
        dlaunch::reports::add_report_route(server, *reports,
                                           [](const std::string& why) { complain(why); });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        say(printable(req.method) + " " + printable(req.target) + " " + std::to_string(res.status));
    });

    const int port = o.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1);
    if (port <= 0) {
        complain("Failed to listen on 127.0.0.1:" + std::to_string(o.port) + ": " +
                 std::strerror(errno));
        return 1;
    }
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
    say("listening on " + base);

    // Whichever of a stop signal and the listener ending by itself comes first decides.
    std::atomic<bool> decided{false};
    std::atomic<bool> listening_ended{false};
    const pthread_t main_thread = pthread_self();
    std::thread listener([&] {
        server.listen_after_bind();
        listening_ended = true;
        if (!decided.exchange(true)) pthread_kill(main_thread, SIGTERM);
    });
    int sig = 0;
    sigwait(&stop_signals, &sig);
    const bool by_signal = !decided.exchange(true);
    // stop() does nothing before the listener has started running, so wait for that first.
    while (!server.is_running() && !listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!listening_ended) server.stop();
    listener.join();
    if (!by_signal) {
        complain("the server stopped listening on " + base);
        return 1;
    }
    say(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2 && cl::is_help(argv[1])) {
            std::cout << kUsage;
            return 0;
        }
        return serve(parse(argc, argv));
    } catch (const cl::UsageError& e) {
        std::cerr << cl::fault_lines("dlaunch-serve", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "dlaunch-serve: " << e.what() << '\n';
        return 1;
    }
}
