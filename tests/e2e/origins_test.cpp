// Whole boots against origins that ask for a pause or fail: a 503 with Retry-After keeps every
// request to its origin away that long on the launcher's clock, and a content root that fails
// every file leaves them to the next root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;

using Origins = E2e;

// The launcher's clock of an app.log line ("yyyyMMdd HH:mm:ss.fff ..."), in ms.
int64_t stamp_ms(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    std::istringstream in(line.substr(0, 21));
    char dot = 0;
    in >> std::get_time(&tm, "%Y%m%d %H:%M:%S") >> dot >> ms;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

TEST_F(Origins, A503WithRetryAfterKeepsEveryRequestToItsOriginAwayThatLong) {
    Reply busy;
    busy.status = 503;
    busy.body = "busy";
    busy.headers = {{"Retry-After", "30"}};
    server_.set("/sd/extend", busy);
    std::vector<std::string> args = host_args("data", 600);
    args.insert(args.end(), {"--set", "log=1"});
    BackgroundBoot boot(args, dir());
    EXPECT_TRUE(wait_until([&] { return !requests_with("/sd/extend").empty(); }));
    serve_content();
    const test::Run& r = boot.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));

    // Every request the launcher started, and every hold, on its own clock.
    const std::string origin = server_.url("");
    std::vector<int64_t> starts, holds;
    std::istringstream log(app_log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("开始下载 " + origin) != std::string::npos) starts.push_back(stamp_ms(line));
        if (line.find("[www] " + origin + " answered HTTP 503 with Retry-After 30") !=
            std::string::npos)
            holds.push_back(stamp_ms(line));
    }
    ASSERT_FALSE(holds.empty()) << app_log();
    ASSERT_GE(starts.size(), holds.size() + 1);
    for (int64_t held : holds) {
        SCOPED_TRACE(held);
        for (int64_t s : starts) EXPECT_FALSE(s > held && s < held + 30000) << s - held;
    }
    // The first request after the first hold waited 30 s and at most the jitter on top of it.
    const auto next = std::upper_bound(starts.begin(), starts.end(), holds.front());
    ASSERT_NE(next, starts.end());
    EXPECT_GE(*next - holds.front(), 30000);
    EXPECT_LE(*next - holds.front(), 36000 + 1000);
}

TEST_F(Origins, APrimaryRootAnswering503ForEveryFileLeavesThemToTheNextRoot) {
    TestHttpServer mirror;
    for (const std::string& m : modules_) {
        mirror.set_body("/android/" + m, content_.at(m));
        server_.set_status("/android/" + m, 503, "unavailable");
    }
    std::vector<std::string> args = host_args("data", 600);
    args.insert(args.end(), {"--set", "cdn_fallbacks=" + mirror.url("/")});
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_EQ(cache_files(), modules_);
    EXPECT_EQ(unverified_files(path("data/_d")), "");
    // Each file failed twice at the first root and came from the second.
    for (const std::string& m : modules_) {
        SCOPED_TRACE(m);
        EXPECT_EQ(requests_with("/android/" + m).size(), 2u);
    }
    EXPECT_EQ(mirror.request_lines().size(), modules_.size());
    const std::string log = app_log();
    EXPECT_THAT(log, HasSubstr("; from " + mirror.url("/android/") + ": "));
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\\[boot\\] release .*; from " +
                        std::regex_replace(mirror.url("/android/"), std::regex("[.]"), "\\.") +
                        ": [a-zA-Z_.-]+, [a-zA-Z_.-]+")))
        << log;
}

TEST_F(Origins, TheSignedManifestComesFromTheNextRootWhenTheFirstCannotServeIt) {
    TestHttpServer mirror;
    for (const auto& [name, bytes] : content_) mirror.set_body("/android/" + name, bytes);
    for (const char* name : {"/android/_versionh", "/android/_versionh.sig"})
        server_.set_status(name, 503, "unavailable");
    std::vector<std::string> args = host_args("data", 600);
    args.insert(args.end(), {"--set", "cdn_fallbacks=" + mirror.url("/")});
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    // Two fetches failed at the first root (each with the manager's retries), the third came
    // from the second; the files, which the first root serves, came from there.
    EXPECT_EQ(requests_with("GET /android/_versionh?").size(), 8u);
    size_t from_mirror = 0;
    for (const std::string& line : mirror.request_lines())
        from_mirror += line.starts_with("GET /android/_versionh") ? 1 : 0;
    EXPECT_EQ(from_mirror, 2u);  // the manifest and its envelope
    for (const std::string& m : modules_) EXPECT_EQ(requests_with("/android/" + m).size(), 1u);
    EXPECT_EQ(cache_files(), modules_);
}

}  // namespace
}  // namespace dlaunch::test
