// The report collector's throughput: start reports POSTed one event a request over loopback by
// 8 senders on kept-alive connections, into the collector's route and store (the code of
// dlaunch-serve --reports, in process), beside the raw SQLite insert rate of the same table on
// the same machine, one event a transaction. Run it under `taskset -c 0,1`: two cores for the
// senders, the server and SQLite together. Each figure is the median of 3 runs.
#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/report_table.h"
#include "serve/report_collector.h"
#include "serve/report_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each run sends kSenders * kPerSender = 8 * 4000 = 32000 events, and raw_sqlite inserts the same
// number, so both rates cover equal work.
constexpr int kSenders = 8;
constexpr int kPerSender = 4000;
constexpr int kRuns = 3;
constexpr double kGoal = 10000;  // events a second through HTTP

// A JSON array holding one event. Only install_id and n change between calls, so a sender's events
// differ by n alone, and the repeated 'a' fills the sha256 field with 64 characters.
std::string event(int sender, int n) {
    return "[{\"v\":1,\"install_id\":\"bench" + std::to_string(sender) +
           "\",\"n\":" + std::to_string(n) +
           ",\"track\":\"production\",\"envelope_seq\":12,\"release\":7,\"sha256\":\"" +
           std::string(64, 'a') +
           "\",\"in_rollout\":true,\"build\":\"1.0.3\",\"pf\":\"android\",\"outcome\":\"healthy\","
           "\"path\":\"online\",\"boot_ms\":840,\"bytes_downloaded\":0,"
           "\"bytes_saved_by_patches\":0,\"files_fetched\":0,\"time\":1799000000}]";
}

// Removes the database together with its -wal and -shm companions, since SQLite could otherwise
// apply an old log to the new file. fs::remove does not throw for a file that is absent, so the
// first run passes too.
fs::path fresh(const fs::path& dir, const std::string& name) {
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(dir / (name + end));
    return dir / name;
}

// Events a second through HTTP.
double through_http(const fs::path& file, int run) {
    // Declared before the server whose route uses it, so it is destroyed after the server.
    dlaunch::reports::Store store(file);
    httplib::Server server;
    server.set_keep_alive_timeout(2);
    server.set_tcp_nodelay(true);
    dlaunch::reports::add_report_route(server, store, [](const std::string& why) {
        std::fprintf(stderr, "bench_reports: %s\n", why.c_str());
    });
    // Binding happens on this thread, so the port the system chose is known before the listener
    // thread or any sender starts.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("Failed to listen on 127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Shared by all sender threads, hence atomic. A failed request does not stop its sender; the
    // whole run is rejected once everything has been joined.
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            for (int n = 1; n <= kPerSender; ++n) {
                // The id is distinct across runs as well as senders: run 2, sender 3 gives 2 * 8 +
                // 3, so bench19.
                const auto res =
                    client.Post("/report", event(run * kSenders + s, n), "application/json");
                // An empty result means no response arrived at all, so it is tested before the
                // status is read.
                if (!res || res->status != 204) ++failed;
            }
        });
    for (std::thread& t : senders) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Makes listen_after_bind return, without which the join below would wait forever. The throw
    // for failed requests comes after the join, because destroying a joinable std::thread
    // terminates the process.
    server.stop();
    listener.join();
    if (failed) throw std::runtime_error(std::to_string(failed) + " requests failed");
    return kSenders * kPerSender / seconds;
}

// Events a second inserted straight into the same table with the collector's settings, one a
// transaction, values bound.
double raw_sqlite(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
    const std::string setup =
        std::string(dlaunch::reports::settings) + std::string(dlaunch::reports::schema);
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // OR IGNORE skips a conflicting row and the step still reports SQLITE_DONE, so the check in
    // the loop would not reveal duplicates. The loop avoids them by giving every i its own pair of
    // install_id and n.
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO reports (received, v, install_id, n, track, "
                       "envelope_seq, release, sha256, in_rollout, build, pf, outcome, path, "
                       "booted_release, boot_ms, bytes_downloaded, bytes_saved_by_patches, "
                       "files_fetched, time, extra) VALUES (?, 1, ?, ?, 'production', 12, 7, ?, "
                       "1, '1.0.3', 'android', 'healthy', 'online', NULL, 840, 0, 0, 0, "
                       "1799000000, '{}')",
                       -1, &st, nullptr);
    const std::string sha(64, 'a');
    const auto t0 = Clock::now();
    const int total = kSenders * kPerSender;
    for (int i = 0; i < total; ++i) {
        // Takes the write lock at the start of the transaction instead of at the insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // Events rotate over the senders' ids: i = 17 gives bench1 with n = 17 / 8 + 1 = 3.
        const std::string id = "bench" + std::to_string(i % kSenders);
        sqlite3_bind_int64(st, 1, 1799000000);
        // SQLite copies this text because id dies at the end of the iteration while the binding
        // outlives it. sha lives past the finalize, so it is bound without a copy.
        sqlite3_bind_text(st, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, i / kSenders + 1);
        sqlite3_bind_text(st, 4, sha.data(), static_cast<int>(sha.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Finalized first, as sqlite3_close refuses to close a connection that still has prepared
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return total / seconds;
}

// Sorts its own copy, leaving the caller's order alone. The input must not be empty; 3 values give
// index 1, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    try {
        // The process id in the name keeps simultaneous runs of the benchmark out of each other's
        // databases.
        const fs::path dir =
            fs::temp_directory_path() / ("bench_reports." + std::to_string(getpid()));
        fs::create_directories(dir);
        std::vector<double> http, raw;
        for (int run = 0; run < kRuns; ++run) {
            // In turn, so both see the same load of the shared machine.
            http.push_back(through_http(fresh(dir, "http.sqlite"), run));
            raw.push_back(raw_sqlite(fresh(dir, "raw.sqlite")));
        }
        fs::remove_all(dir);
        const double h = median(http), r = median(raw);
        std::printf("%-62s %10s %12s\n", "start reports, events/s", "median", "goal");
        std::printf("%-62s %10.0f %12s\n", "POST /report, 1 event a request, 8 keep-alive senders",
                    h, ">= 10000");
        std::printf("%-62s %10.0f %12s\n", "raw SQLite insert, same table, 1 event a transaction",
                    r, "(anchor)");
        std::printf("%-62s %10.2f\n", "ratio HTTP / raw", h / r);
        // A missed goal is only printed: the exit status stays 0, and 1 is kept for a run that
        // threw.
        std::printf("%s\n", h >= kGoal ? "goal met" : "GOAL MISSED");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reports: %s\n", e.what());
        return 1;
    }
}
