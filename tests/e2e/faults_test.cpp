// Whole boots through faults of the network and the cache: each boot meets the fault, reports it,
// and reaches the game once the fault is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Faults = E2e;

// A boot on a thread of its own, so the test can change what the server answers meanwhile.
class BackgroundBoot {
  public:
    BackgroundBoot(std::vector<std::string> args, std::string scratch)
        : thread_([this, args = std::move(args), scratch = std::move(scratch)] {
              run_ = run_program(args, scratch);
          }) {}
    ~BackgroundBoot() {
        if (thread_.joinable()) thread_.join();
    }
    const test::Run& finish() {
        thread_.join();
        return run_;
    }

  private:
    Run run_;
    std::thread thread_;
};

TEST_F(Faults, AFileOfTheWrongLengthIsRequestedAgainUntilItComesRight) {
    const std::string game = module("Assembly-CSharp.so_");
    const std::string meta = module("sample_game_metadata.so_");
    server_.set_body("/android/" + game, content_.at(game) + "!");
    // The metadata file drips, so the first pass ends only well after every attempt at the game
    // has failed, and the server serves the game right before it is asked for again.
    Reply drip;
    drip.body = content_.at(meta);
    drip.fault = Fault::drip;
    server_.set("/android/" + meta, drip);
    // The virtual clock runs far ahead of the dripping transfer (each byte wakes a frame), so the
    // limit is generous: the boot ends when the game quits.
    BackgroundBoot boot(host_args("data", 3000), dir());
    // A body past the entry's length fails its length check at once, without the manager's
    // retries.
    EXPECT_TRUE(wait_until([&] { return app_log().find("长度不符") != std::string::npos; }));
    server_.set_body("/android/" + game, content_.at(game));
    const test::Run& r = boot.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    const std::string log = app_log();
    EXPECT_THAT(log, HasSubstr("404#retry:1 asset:Assembly-CSharp.so\n"));
    EXPECT_THAT(log, HasSubstr("第 1 次尝试重新加载"));
    EXPECT_THAT(log, Not(HasSubstr("404#retry:2")));
    // The first pass asks for the plain address (and the manager's retries), the second marks
    // it with "?t=".
    const std::vector<std::string> asked = requests_with(game);
    ASSERT_FALSE(asked.empty());
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked.front(), "GET /android/" + game);
    EXPECT_THAT(asked.back(), HasSubstr("GET /android/" + game + "?t="));
    EXPECT_EQ(read_file(path("data/_d/" + game)), content_.at(game));
    // The metadata file was settled in the first pass and is not asked for again.
    EXPECT_EQ(requests_with(meta).size(), 1u);
}

TEST_F(Faults, TheRemoteQueryIsRepeatedEverySecondWhileTheServiceFails) {
    server_.set_status("/sd/extend", 500, "down");
    // Between queries nothing is in flight, so the virtual clock runs far ahead of this test's
    // polling: the limit leaves room for the backed-off queries sent before the service is back.
    BackgroundBoot boot(host_args("data", 600), dir());
    // Queries differ by their "&__v=" stamp; the manager's retries repeat the same address.
    const auto queries = [&] {
        std::map<long long, int> n;
        for (const std::string& line : requests_with("GET /sd/extend?"))
            ++n[std::atoll(line.substr(line.rfind("&__v=") + 5).c_str())];
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return queries().size() >= 5; }));
    server_.set_body("/sd/extend", R"({"data":{"rpath_new":")" + server_.url("/") + R"("}})");
    const test::Run& r = boot.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_TRUE(std::regex_search(r.out, std::regex("net error,retry：[0-9]+"))) << r.out;

    const std::map<long long, int> asked = queries();
    ASSERT_GE(asked.size(), 5u);
    std::vector<long long> stamps;
    for (const auto& [stamp, times] : asked) stamps.push_back(stamp);
    // All failed queries but the last: each spent the manager's retries first.
    size_t retried = 0;
    for (const auto& [stamp, times] : asked) retried += times > 1 ? 1 : 0;
    EXPECT_GE(retried, asked.size() - 2);
    // At least the one-second pause of the launcher's clock between queries.
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], 1000) << "query " << i;
    EXPECT_THAT(app_log(), HasSubstr("load err =>"));
}

TEST_F(Faults, TheLocalOverrideBootsWithoutTheService) {
    write_file(path("data/_user/__debug.ini"), "local=true\n");
    std::vector<std::string> args = host_args("data", 60);
    // Nothing listens on port 1; the content comes from the host setting.
    for (std::string& a : args)
        if (a.starts_with("sd_api=")) a = "sd_api=http://127.0.0.1:1/";
    args.insert(args.end(), {"--set", "cdn=" + server_.url("/")});
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_THAT(requests_with("/sd/extend"), IsEmpty());
    EXPECT_EQ(requests_with("GET /android/_versionh?").size(), 1u);
    EXPECT_EQ(list_dir(path("data/_d")), modules_);
}

TEST_F(Faults, ADamagedCachedFileIsDownloadedAgain) {
    const test::Run cold = boot();
    ASSERT_EQ(cold.code, 0) << cold.err;
    const std::string game = module("Assembly-CSharp.so_");
    ASSERT_EQ(requests_with(game).size(), 1u);
    write_file(path("data/_d/" + game), std::string(content_.at(game).size(), 'x'));

    const test::Run warm = boot();
    EXPECT_EQ(warm.code, 0) << warm.err;
    EXPECT_THAT(warm.err, HasSubstr(kGameStarted));
    EXPECT_EQ(requests_with(game).size(), 2u);
    EXPECT_EQ(requests_with(module("sample_game_metadata.so_")).size(), 1u);
    EXPECT_EQ(read_file(path("data/_d/" + game)), content_.at(game));
    EXPECT_EQ(unverified_files(path("data/_d")), "");
}

TEST_F(Faults, ABootKilledMidDownloadLeavesACacheTheNextBootCompletes) {
    const std::string game = module("Assembly-CSharp.so_");
    Reply drip;
    drip.body = content_.at(game);
    drip.fault = Fault::drip;
    drip.interval = std::chrono::milliseconds(2);
    server_.set("/android/" + game, drip);

    // The shell writes its pid and becomes dlaunch, so the test can kill dlaunch itself.
    const std::string pid_file = path("host.pid");
    std::vector<std::string> args = {"/bin/sh", "-c", "echo $$ > \"$1\"; shift; exec \"$@\"", "sh",
                                     pid_file};
    const std::vector<std::string> host = host_args("data", 600);
    args.insert(args.end(), host.begin(), host.end());
    BackgroundBoot killed(args, dir());
    const std::string meta = path("data/_d/" + module("sample_game_metadata.so_"));
    EXPECT_TRUE(wait_until([&] {
        return !requests_with(game).empty() && file_exists(meta) && file_exists(pid_file);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const pid_t pid = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(killed.finish().code, -1);
    EXPECT_EQ(unverified_files(path("data/_d")), "");

    server_.set_body("/android/" + game, content_.at(game));
    const test::Run r = boot();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_EQ(list_dir(path("data/_d")), modules_);
    EXPECT_EQ(unverified_files(path("data/_d")), "");
}

}  // namespace
}  // namespace dlaunch::test
