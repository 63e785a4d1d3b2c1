// Releases on the device, with the real programs: a release that crashes the game at start is
// dropped after its failed starts for the last good release, booted offline; a start killed
// without a word counts later than a crash, and a clean stop or a time limit is no failed start;
// the cache keeps two releases; --status and --clear-cache; the boot's summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <span>

#include <nlohmann/json.hpp>
#include "e2e/e2e.h"
#include "engine/key_value_store.h"
#include "util/eutil.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Killed by its SIGSEGV: a signal, or a sanitizer's own exit after reporting it.
bool crashed(const test::Run& r) {
    return r.code != 0 && r.code != 2 && r.err.find(kGameStarted) == std::string::npos;
}

class DeviceReleases : public E2e {
  protected:
    // Publishes `assembly` as release `version` of the content folder and serves the folder.
    void release(const std::string& version, const std::string& assembly = SAMPLE_ASSEMBLY) {
        const test::Run r = run_program(
            {DLAUNCH_PUBLISH, "--out", path("content"), "--version-api", version, "--key",
             path("manifest.pem"), "--aot", SAMPLE_METADATA, "--hotfix", assembly},
            dir());
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string& name : list_dir(path("content")))
            if (name != "_releases")
                server_.set_body("/android/" + name, read_file(path("content/" + name)));
    }
    // The sample's assembly with `n` bytes more at its end: the same game under another digest.
    std::string sample_copy(int n) {
        const std::string file = path("copy" + std::to_string(n) + "/Assembly-CSharp.so");
        write_file(file, read_file(SAMPLE_ASSEMBLY) + std::string(static_cast<size_t>(n), '\0'));
        return file;
    }
    test::Run boot_on(const std::string& data, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = host_args(data, 8);
        args.insert(args.end(), extra.begin(), extra.end());
        return boot(args);
    }
    test::Run status(const std::string& data) {
        return run_program({DLAUNCH_HOST, "--status", "--data", path(data)}, dir());
    }
    // The summary record of the boot, from the log.
    std::string summary(const std::string& data = "data") const {
        const std::string log = app_log(data);
        const size_t at = log.rfind("[boot] release ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
};

TEST_F(DeviceReleases, ACrashingReleaseFallsBackToTheLastGoodOneOfflineAfterTwoFailedStarts) {
    struct Row {
        const char* name;
        const char* module;
    } const rows[] = {{"entry", TEST_MODULE_CRASH_ENTRY}, {"load", TEST_MODULE_CRASH_LOAD}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string data = std::string("data-") + row.name;
        release(std::string("good-") + row.name);
        const test::Run good = boot_on(data);
        ASSERT_EQ(good.code, 0) << good.err;

        release(std::string("crash-") + row.name, row.module);
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(crashed(boot_on(data)));
        }
        const size_t files_asked = requests_with("/android/lib").size();
        const test::Run third = boot_on(data);
        EXPECT_EQ(third.code, 0) << third.err;
        EXPECT_THAT(third.err, HasSubstr(kGameStarted));
        EXPECT_THAT(app_log(data), HasSubstr("failed 2 starts and is not loaded; booting the "
                                             "last good release \"good-" +
                                             std::string(row.name) + "\""));
        EXPECT_THAT(summary(data), HasSubstr("; rolled back from \"crash-"));
        EXPECT_THAT(summary(data), HasSubstr("2 from cache, 0 downloaded"));
        EXPECT_EQ(requests_with("/android/lib").size(), files_asked);  // offline

        // Still bad while the server serves it; a new release boots.
        EXPECT_EQ(boot_on(data).code, 0);
        EXPECT_THAT(summary(data), HasSubstr("rolled back from"));
        release(std::string("fixed-") + row.name, sample_copy(row.name[0]));
        const test::Run fixed = boot_on(data);
        EXPECT_EQ(fixed.code, 0) << fixed.err;
        EXPECT_THAT(summary(data), HasSubstr("release \"fixed-"));
        EXPECT_THAT(summary(data), Not(HasSubstr("rolled back")));
        EXPECT_THAT(status(data).out, HasSubstr("bad      \"crash-"));
    }
}

TEST_F(DeviceReleases, WithoutAGoodReleaseACrashLoopEndsInTheVersionError) {
    release("crash", TEST_MODULE_CRASH_ENTRY);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(crashed(boot_on("data")));
    const test::Run r = boot_on("data");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.out, HasSubstr("need update app"));
    EXPECT_THAT(app_log(), HasSubstr("there is no good release to fall back to: none recorded"));
}

TEST_F(DeviceReleases, NoFallBackToAGoodReleaseWhoseCachedFileChangedSinceItsDownload) {
    ASSERT_EQ(boot_on("data").code, 0);  // the fixture's release, healthy
    release("crash", TEST_MODULE_CRASH_ENTRY);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(crashed(boot_on("data")));
    // The good release's game, its length kept and one byte changed.
    const std::string game = module("Assembly-CSharp.so_");
    std::string bytes = read_file(path("data/_d/" + game));
    bytes[bytes.size() / 2] ^= 0x5a;
    write_file(path("data/_d/" + game), bytes);
    const test::Run r = boot_on("data");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.out, HasSubstr("need update app"));
    EXPECT_THAT(app_log(), HasSubstr("there is no good release to fall back to: its file " + game +
                                     " is not in the cache as downloaded"));
}

TEST_F(DeviceReleases, AGoodReleaseThatFailsItsStartsLaterHasNothingToFallBackTo) {
    ASSERT_EQ(boot_on("data").code, 0);
    EXPECT_THAT(status("data").out, HasSubstr("good     \"1\""));
    // Two crashed starts of the same release since, as the records keep them.
    const std::string& manifest = content_.at("_versionh");
    const std::string digest = Eutil::sha256_bytes(
        std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
    engine::KeyValueStore(path("data/kv_store.sqlite3")).set("release.crashes." + digest, "2");
    const test::Run r = boot_on("data");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.out, HasSubstr("need update app"));
    EXPECT_THAT(app_log(), HasSubstr("there is no good release to fall back to: none recorded"));
}

TEST_F(DeviceReleases, AStartIsHealthyAfterItsSecondsUnlessTheEntryPointThrew) {
    struct Row {
        const char* version;
        const char* module;
        const char* good;
    } const rows[] = {{"throws", TEST_MODULE_THROW_ENTRY, "good     none"},
                      {"quiet", TEST_MODULE_GAME_A, "good     \"quiet\""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        const std::string data = std::string("data-") + row.version;
        release(row.version, row.module);
        // Neither game quits: the boot ends by --max-seconds.
        EXPECT_EQ(boot_on(data, {"--set", "health_seconds=1"}).code, 2);
        const std::string s = status(data).out;
        EXPECT_THAT(s, HasSubstr(std::string("current  \"") + row.version + "\""));
        EXPECT_THAT(s, HasSubstr(row.good));
    }
}

TEST_F(DeviceReleases, ACleanStopBeforeTheStartIsHealthyIsNoFailedStart) {
    release("quiet", TEST_MODULE_GAME_A);  // a game that never says it is healthy nor quits
    const std::string pid_file = path("host.pid");
    std::vector<std::string> args = host_args("data", 600);
    args.erase(std::find(args.begin(), args.end(), "--virtual-time"));
    BackgroundBoot stopped(writing_pid(pid_file, args), dir());
    EXPECT_TRUE(wait_until([&] {
        return file_exists(pid_file) && app_log().find("[boot] release") != std::string::npos;
    }));
    ASSERT_EQ(::kill(std::atoi(read_file(pid_file).c_str()), SIGTERM), 0);
    EXPECT_EQ(stopped.finish().code, 143);
    const std::string s = status("data").out;
    EXPECT_THAT(s, HasSubstr("current  \"quiet\""));
    EXPECT_THAT(s, HasSubstr("crashes 0, unknown ends 0"));
}

TEST_F(DeviceReleases, CrashesMarkAReleaseBadAtMaxFailedStartsKillsTwoLaterAndTimeLimitsNever) {
    const std::vector<std::string> unhealthy = {"--set", "health_seconds=600"};
    // One try of the release on `data`, ended as the row says.
    const auto crash = [&](const std::string& data, int) { EXPECT_TRUE(crashed(boot_on(data))); };
    const auto kill = [&](const std::string& data, int n) {
        const std::string pid_file = path(data + ".pid" + std::to_string(n));
        std::vector<std::string> args = host_args(data, 600);
        args.erase(std::find(args.begin(), args.end(), "--virtual-time"));
        args.insert(args.end(), unhealthy.begin(), unhealthy.end());
        // The log of the boot before goes: the summary then says this boot recorded its try.
        std::filesystem::remove(path(data + "/_user/app.log"));
        BackgroundBoot killed(writing_pid(pid_file, args), dir());
        EXPECT_TRUE(wait_until([&] {
            return file_exists(pid_file) &&
                   app_log(data).find("[boot] release \"killed\"") != std::string::npos;
        }));
        ASSERT_EQ(::kill(std::atoi(read_file(pid_file).c_str()), SIGKILL), 0);
        EXPECT_EQ(killed.finish().code, -1);
    };
    const auto time_limit = [&](const std::string& data, int) {
        EXPECT_EQ(boot_on(data, unhealthy).code, 2);
    };
    struct Row {
        const char* version;
        const char* module;
        std::function<void(const std::string&, int)> end;
        int tries;            // the tries after which the release is bad; 0: never
        const char* counted;  // what --status shows after one try
    } const rows[] = {
        {"crash", TEST_MODULE_CRASH_ENTRY, crash, 2, "crashes 1, unknown ends 0"},
        {"killed", TEST_MODULE_GAME_A, kill, 4, "crashes 0, unknown ends 1"},
        {"time-limit", TEST_MODULE_GAME_A, time_limit, 0, "crashes 0, unknown ends 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        const std::string data = std::string("data-") + row.version;
        release(std::string("good-") + row.version);
        ASSERT_EQ(boot_on(data).code, 0);  // the sample game says it is healthy
        release(row.version, row.module);
        const int tries = row.tries > 0 ? row.tries : 6;
        for (int n = 1; n <= tries; ++n) {
            SCOPED_TRACE(n);
            row.end(data, n);
            // The try ran the release itself, not a fall-back.
            EXPECT_THAT(summary(data), HasSubstr(std::string("release \"") + row.version));
            if (n == 1) {
                EXPECT_THAT(status(data).out, HasSubstr(row.counted));
            }
        }
        // The next boot: the good release, which quits; or the same one, which runs out of time.
        EXPECT_EQ(boot_on(data, unhealthy).code, row.tries > 0 ? 0 : 2);
        if (row.tries > 0) {
            EXPECT_THAT(summary(data), HasSubstr(std::string("rolled back from \"") + row.version));
            EXPECT_THAT(status(data).out, HasSubstr(std::string("bad      \"") + row.version));
        } else {
            EXPECT_THAT(summary(data), Not(HasSubstr("rolled back")));
            EXPECT_THAT(status(data).out, Not(HasSubstr("bad ")));
        }
    }
}

TEST_F(DeviceReleases, TheCacheKeepsTwoReleasesAndTheFilesOfTheGamesOwnDownloads) {
    ASSERT_EQ(boot_on("data").code, 0);  // v1: the fixture's release
    const std::string v1_game = module("Assembly-CSharp.so_");
    const std::string v1 = Eutil::sha256_bytes(
        std::span(reinterpret_cast<const uint8_t*>(content_.at("_versionh").data()),
                  content_.at("_versionh").size()));
    // A file the game downloaded itself: listed by no release.
    const std::string own = "level1.bin_" + Eutil::md5("level one");
    write_file(path("data/_d/" + own), "level one");
    release("2", sample_copy(2));
    ASSERT_EQ(boot_on("data").code, 0);
    EXPECT_THAT(cache_files(), testing::Contains(v1_game));  // the good one before: kept
    const std::string v1_saved = read_file(path("data/_d/_releases/" + v1));
    release("3", sample_copy(3));
    ASSERT_EQ(boot_on("data").code, 0);
    std::vector<std::string> files = cache_files();
    EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);  // v2, v3, metadata, own
    EXPECT_THAT(files, Not(testing::Contains(v1_game)));
    EXPECT_THAT(files, testing::Contains(own));
    EXPECT_EQ(list_dir(path("data/_d/_releases")).size(), 2u);

    const std::string s = status("data").out;
    EXPECT_THAT(s, HasSubstr("current  \"3\""));
    EXPECT_THAT(s, HasSubstr("good     \"3\""));
    EXPECT_THAT(s, HasSubstr("3 files"));
    EXPECT_THAT(s, HasSubstr("; 1 files, 9 bytes listed by none"));

    // A trim killed after it removed v1's files, before it removed v1's saved manifest: the
    // next boot uses the cache as it is, and its trim finishes the job.
    write_file(path("data/_d/_releases/" + v1), v1_saved);
    release("4", sample_copy(4));
    ASSERT_EQ(boot_on("data").code, 0);
    EXPECT_THAT(summary(), HasSubstr("release \"4\""));
    EXPECT_EQ(list_dir(path("data/_d/_releases")).size(), 2u);
    EXPECT_EQ(cache_files().size(), 4u);
}

TEST_F(DeviceReleases, StatusAndClearCache) {
    EXPECT_THAT(status("missing").out, HasSubstr("not there, nothing recorded"));
    EXPECT_EQ(status("missing").code, 0);
    const test::Run cold = boot_on("data");
    ASSERT_EQ(cold.code, 0) << cold.err;
    EXPECT_THAT(summary(), testing::MatchesRegex(
                               "\\[boot\\] release \"1\" \\([0-9a-f]{12}\\): files 0 from cache, 2 "
                               "downloaded \\([0-9]+ bytes\\), 0 patched \\(0 bytes, 0 saved\\); "
                               "ms: query [0-9]+, manifest [0-9]+, "
                               "downloads [0-9]+, decoding [0-9]+, loading [0-9]+"));
    ASSERT_EQ(boot_on("data").code, 0);
    EXPECT_THAT(summary(), HasSubstr("files 2 from cache, 0 downloaded (0 bytes)"));
    const std::string healthy = status("data").out;
    EXPECT_THAT(healthy, HasSubstr("current  \"1\""));
    EXPECT_THAT(healthy, HasSubstr("good     \"1\""));
    EXPECT_THAT(healthy, HasSubstr("2 files"));

    const test::Run cleared =
        run_program({DLAUNCH_HOST, "--clear-cache", "--data", path("data")}, dir());
    EXPECT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_THAT(status("data").out, HasSubstr("current  none"));
    EXPECT_FALSE(file_exists(path("data/_d/" + modules_[0])));
    // The signed-release high-water mark stays: release 1 is still accepted, an older one never.
    const test::Run again = boot_on("data");
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(summary(), HasSubstr("0 from cache, 2 downloaded"));
}

TEST_F(DeviceReleases, StartsAreReportedHealthyAndACrashAtTheNextStart) {
    server_.set_status("/report", 204);
    const std::vector<std::string> report = {"--set", "report_url=" + server_.url("/report")};
    auto events = [&] {
        std::vector<nlohmann::json> out;
        for (const Received& r : server_.requests())
            if (r.target == "/report") {
                EXPECT_EQ(r.method, "POST");
                EXPECT_EQ(r.header("Content-Type"), "application/json");
                for (const nlohmann::json& e : nlohmann::json::parse(r.body)) out.push_back(e);
            }
        return out;
    };
    release("good");
    std::vector<std::string> args = host_args("data", 20);
    args.insert(args.end(), report.begin(), report.end());
    ASSERT_EQ(boot(args).code, 0);
    std::vector<nlohmann::json> sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["outcome"], "healthy");
    EXPECT_EQ(sent[0]["n"], 1);
    release("crash", TEST_MODULE_CRASH_ENTRY);
    std::vector<std::string> crash_args = host_args("data", 8);
    crash_args.insert(crash_args.end(), report.begin(), report.end());
    EXPECT_TRUE(crashed(boot(crash_args)));
    const std::string crash_sha =
        engine::KeyValueStore(path("data/kv_store.sqlite3")).get("release.current", "");
    // The next start crashes too, before it may send; the one after falls back to the good
    // release and sends both crashes, each for the release it ran, and its own roll-back. Its
    // game may quit before a loaded machine's collector answered: the queue keeps the events
    // and the start after sends them.
    EXPECT_TRUE(crashed(boot(crash_args)));
    EXPECT_TRUE(events().size() == 1u);
    boot(crash_args);
    if (events().size() < 3u) boot(crash_args);
    sent = events();
    ASSERT_GE(sent.size(), 3u);
    for (size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i]["n"], i + 1);
        EXPECT_EQ(sent[i]["outcome"], "crashed");
        EXPECT_EQ(sent[i]["sha256"], crash_sha);
    }
    EXPECT_NE(crash_sha, sent[0]["sha256"]);
}

}  // namespace
}  // namespace dlaunch::test
