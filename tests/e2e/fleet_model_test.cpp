// The fleet simulator against the real launcher: fifty devices of dlaunch start together while
// the service is down, and the times of their first paced queries agree with the model's
// devices under the same schedule. Real time: the clocks of fifty processes and the server
// cannot share a virtual one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using FleetModel = E2e;
using Times = std::vector<std::vector<double>>;  // per device, its first query times in s

constexpr size_t kDevices = 50;
constexpr size_t kQueries = 8;
// The first eight queries end within 37 s of the first (1 s three times, then 2, 4, 8 and 16 s
// with the jitter), so an outage of 40 s gives every device's first eight the times a 60 s one
// would, all of them failed, and the devices are stopped soon after it: their recovery is the
// model's, measured in docs/scale.md.
constexpr int kOutageSeconds = 40;
constexpr int kRunSeconds = 45;

std::string query_path(size_t device) {
    return "/d" + std::to_string(device) + "/sd/extend";
}

// The q-quantile of the values (nearest rank).
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

// The model's devices under the same schedule: all start at once from an empty cache (so none
// starts offline), straight to the origin over loopback, the origin down from the start.
Times model_times(const std::string& file, const std::string& scratch) {
    const test::Run r = run_program(
        {FLEET_SIM, "--devices", std::to_string(kDevices), "--start-together", "--no-cdn", "--held",
         "0", "--outage-at", "0", "--outage-min", std::to_string(kOutageSeconds / 60.0), "--rtt-ms",
         "1", "--hours", "0.05", "--request-times", file},
        scratch);
    EXPECT_EQ(r.code, 0) << r.err;
    Times times;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<double> t;
        for (double ms; words >> ms;) t.push_back(ms / 1000.0);
        times.push_back(std::move(t));
    }
    return times;
}

// A run's output without the line of its own duration.
std::string figures(const std::vector<std::string>& flags, const std::string& scratch) {
    std::vector<std::string> argv = {FLEET_SIM, "--devices", "20000"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const test::Run r = run_program(argv, scratch);
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("simulated in")) kept += line + "\n";
    return kept;
}

TEST_F(FleetModel, ARunRepeatsForItsSeedAndTheEventsShowInItsFigures) {
    const std::string standard = figures({}, dir());
    EXPECT_EQ(figures({}, dir()), standard);
    EXPECT_NE(figures({"--seed", "2"}, dir()), standard);
    // The outage refuses connections, and the origin's busiest second of the day is the one it
    // comes back in (5:10:00), the reports queued meanwhile arriving.
    EXPECT_TRUE(std::regex_search(
        standard, std::regex("origin: 0 answered 503, [1-9][0-9]* refused while down; the day's "
                             "peak [0-9]+ req/s at 5.167 h\n")))
        << standard;
    // Without an outage, nothing is refused.
    EXPECT_NE(figures({"--outage-min", "0"}, dir()).find(", 0 refused while down"),
              std::string::npos);
}

TEST_F(FleetModel, FiftyDevicesPaceTheirQueriesThroughAnOutageAsTheModelDoes) {
    serve_content();
    const std::string answer = R"({"data":{"rpath_new":")" + server_.url("/") + R"("}})";
    // The service down: what a proxy in front of a stopped origin answers. A failed connection
    // takes the same road in the launcher (the manager's retries, then the query's pause).
    for (size_t d = 0; d < kDevices; ++d) server_.set_status(query_path(d), 502, "origin down");
    const auto outage_start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<BackgroundBoot>> devices;
    for (size_t d = 0; d < kDevices; ++d)
        devices.push_back(std::make_unique<BackgroundBoot>(
            std::vector<std::string>{DLAUNCH_HOST, "--headless", "--data",
                                     path("device-" + std::to_string(d)), "--max-seconds",
                                     std::to_string(kRunSeconds), "--set",
                                     "sd_api=" + server_.url("/d" + std::to_string(d) + "/"),
                                     "--set", "manifest_key=" + key_},
            dir()));
    std::this_thread::sleep_until(outage_start + std::chrono::seconds(kOutageSeconds));
    for (size_t d = 0; d < kDevices; ++d) server_.set_body(query_path(d), answer);
    for (size_t d = 0; d < kDevices; ++d) {
        // Stopped by --max-seconds before its next query: not booted, not crashed.
        const test::Run& r = devices[d]->finish();
        EXPECT_EQ(r.code, 2) << "device " << d << ": " << r.err;
    }

    // Each device's queries differ by their "&__v=" stamp; the manager's retries of one carry
    // "&__retry=N" and are not paced, so they are left out, as the model leaves them out.
    Times real(kDevices);
    std::map<std::string, std::chrono::steady_clock::time_point> first_of_query;
    std::vector<std::chrono::steady_clock::time_point> first_of_device(kDevices);
    for (const Received& q : server_.requests()) {
        const size_t slash = q.target.find('/', 2);
        if (!q.target.starts_with("/d") || slash == std::string::npos) continue;
        const size_t d = std::stoul(q.target.substr(2, slash - 2));
        if (d >= kDevices || !q.target.starts_with(query_path(d) + "?") ||
            q.target.find("__retry=") != std::string::npos)
            continue;
        if (!first_of_query.emplace(q.target, q.at).second || real[d].size() == kQueries) continue;
        if (real[d].empty()) first_of_device[d] = q.at;
        real[d].push_back(std::chrono::duration<double>(q.at - first_of_device[d]).count());
    }
    const Times model = model_times(path("model.txt"), dir());
    ASSERT_EQ(model.size(), kDevices);
    for (size_t d = 0; d < kDevices; ++d) {
        ASSERT_EQ(real[d].size(), kQueries) << "device " << d;
        ASSERT_EQ(model[d].size(), kQueries) << "model device " << d;
    }
    // The first query is the origin of each device's times; the others, by their median and
    // 90th percentile over the devices, within 10% of the model's.
    for (size_t j = 1; j < kQueries; ++j) {
        std::vector<double> r, m;
        for (size_t d = 0; d < kDevices; ++d) {
            r.push_back(real[d][j]);
            m.push_back(model[d][j]);
        }
        for (const double q : {0.5, 0.9}) {
            SCOPED_TRACE(testing::Message() << "query " << j + 1 << ", quantile " << q);
            const double want = quantile(m, q), got = quantile(r, q);
            EXPECT_NEAR(got, want, 0.1 * want) << "real " << got << " s, model " << want << " s";
            // The figures docs/scale.md quotes.
            std::printf("query %zu q%.0f: real %.3f s, model %.3f s\n", j + 1, q * 100, got, want);
        }
    }
}

}  // namespace
}  // namespace dlaunch::test
