// Outages of the content server as a live game meets them: a module missing for two minutes, the
// server refusing every connection for two minutes. Whatever the outage, a client asks at a
// bounded rate (the download manager's own retries counted), its addresses do not grow, its log
// stays small, and the boot reaches the game soon after the server is back. The jitter is
// pinned to its shortest pauses, the most requests a client can make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "boot/boot_env.h"
#include "support/test_env.h"
#include "util/backoff.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kOutageMs = 120000;
// Requests at one path during the outage, and the time from its end to the game.
constexpr size_t kMaxGetsPerPath = 52;
constexpr int64_t kMaxRecoveryMs = 40000;

class OutageTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        settings_["log"] = "3";
        Backoff::set_uniform([] { return 0.0; });
        publish_game();
        serve_manifest();
    }

    // Boots with the manager's own retries on, as it ships.
    void boot_as_shipped() {
        boot();
        E_api::loader->retry = 3;
    }
    // Frames until the clock reaches `until`.
    void run_to(int64_t until) {
        while (clock_->local_ms() < until) frame();
    }
    // The time the boot took from now to the game, or -1 past the bound.
    int64_t ms_to_game() {
        const int64_t from = clock_->local_ms();
        run_until([&] { return launched() || clock_->local_ms() - from > kMaxRecoveryMs + 5000; },
                  1 << 20);
        return launched() ? clock_->local_ms() - from : -1;
    }
    int64_t log_size() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(user_dir() + "app.log", ec);
        return ec ? 0 : static_cast<int64_t>(n);
    }
};

TEST_F(OutageTest, AModuleMissingForTwoMinutesIsAskedForAtABoundedRateWithOneMark) {
    const std::string game = kCdnPf + cache_name(*manifest_.hotfix[0]);
    const std::string stored = *server_.routes[game].body;
    server_.routes[game].body.reset();  // 404
    boot_as_shipped();
    ASSERT_TRUE(run_until([&] { return !server_.of(game).empty(); }, 100));
    const int64_t start = clock_->local_ms();
    const int64_t log_before = log_size();
    run_to(start + kOutageMs);

    const auto gets = server_.of(game);
    EXPECT_LE(gets.size(), kMaxGetsPerPath);
    EXPECT_GE(gets.size(), 8u);  // it still tries
    const size_t mark = std::string("?t=").size() + std::to_string(E_api::timeNow).size();
    size_t longest = 0;
    for (const auto& g : gets) {
        SCOPED_TRACE(g.url);
        // The manager's own retry mark ("?__retry=n" or "&__retry=n") aside.
        const size_t retry = g.url.find("__retry=");
        const std::string plain = g.url.substr(0, retry == std::string::npos ? retry : retry - 1);
        EXPECT_LE(plain.size(), game.size() + mark);
        EXPECT_EQ(g.url.find("t=", g.url.find("t=") + 1), std::string::npos);
        longest = std::max(longest, g.url.size());
    }
    const int64_t log_growth = log_size() - log_before;
    EXPECT_LE(log_growth, 512 * 1024);
    EXPECT_THAT(tip(), HasSubstr(" asset:game.dll"));
    std::printf(
        "module missing for %lld s: %zu GETs at its path, longest address %zu chars, "
        "log +%lld bytes\n",
        static_cast<long long>(kOutageMs / 1000), gets.size(), longest,
        static_cast<long long>(log_growth));

    server_.routes[game].body = stored;
    const int64_t recovery = ms_to_game();
    EXPECT_GE(recovery, 0);
    EXPECT_LE(recovery, kMaxRecoveryMs);
    EXPECT_TRUE(game_started());
}

TEST_F(OutageTest, AServerRefusingConnectionsForTwoMinutesGetsABoundedNumberOfManifestFetches) {
    server_.down = kCdnPf;
    boot_as_shipped();
    ASSERT_TRUE(run_until([&] { return !server_.of(versionh_path()).empty(); }, 100));
    const int64_t start = clock_->local_ms();
    const int64_t log_before = log_size();
    run_to(start + kOutageMs);

    const auto fetches = server_.of(versionh_path());
    EXPECT_LE(fetches.size(), kMaxGetsPerPath);
    EXPECT_GE(fetches.size(), 8u);
    size_t longest = 0;
    for (const auto& f : fetches) longest = std::max(longest, f.url.size());
    const int64_t log_growth = log_size() - log_before;
    EXPECT_LE(log_growth, 512 * 1024);
    EXPECT_TRUE(window_shown());
    EXPECT_EQ(tip(), " 404 # retry:_versionh");
    std::printf(
        "content server down for %lld s: %zu manifest GETs, longest address %zu chars, "
        "log +%lld bytes\n",
        static_cast<long long>(kOutageMs / 1000), fetches.size(), longest,
        static_cast<long long>(log_growth));

    server_.down.reset();
    const int64_t recovery = ms_to_game();
    EXPECT_GE(recovery, 0);
    EXPECT_LE(recovery, kMaxRecoveryMs);
    EXPECT_TRUE(game_started());
}

}  // namespace
}  // namespace dlaunch
