// The automatic halt end to end: devices of a staged rollout report their starts to the real
// collector, and dlaunch-publish watch halts a candidate that crashes at start once it has
// enough starts, not before; the next boots take the base. Unknown ends alone halt nothing, a
// candidate an operator replaced is followed, and SIGINT and SIGTERM end the watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kFolder = "mygame/android";

// dlaunch-publish watch in the background, its output in a file the test reads as it goes.
class Watcher {
  public:
    Watcher(const std::string& scratch, std::vector<std::string> args)
        : out_(scratch + "/watch.out"), pid_file_(scratch + "/watch.pid") {
        std::vector<std::string> argv = {
            "/bin/sh",
            "-c",
            "echo $$ > \"$1\"; out=$2; shift 2; exec \"$@\" > \"$out\"",
            "sh",
            pid_file_,
            out_,
            DLAUNCH_PUBLISH,
            "watch"};
        argv.insert(argv.end(), args.begin(), args.end());
        run_ = std::make_unique<BackgroundBoot>(argv, scratch);
    }
    std::string out() const { return file_exists(out_) ? read_file(out_) : std::string(); }
    // Waits until the output holds `part`.
    bool says(const std::string& part) const {
        return wait_until([&] { return out().find(part) != std::string::npos; });
    }
    void signal(int sig) {
        ASSERT_TRUE(wait_until([&] { return file_exists(pid_file_) && !out().empty(); }));
        ::kill(static_cast<pid_t>(std::stol(read_file(pid_file_))), sig);
    }
    // The run, with what the watch printed as its output.
    test::Run finish() {
        test::Run r = run_->finish();
        r.out = out();
        return r;
    }

  private:
    std::string out_, pid_file_;
    std::unique_ptr<BackgroundBoot> run_;
};

class Watch : public E2e {
  protected:
    void SetUp() override {
        E2e::SetUp();
        collector_ = std::make_unique<ServeProcess>(
            std::vector<std::string>{"--reports", path("reports.sqlite")}, dir());
        ASSERT_NE(collector_->port(), 0) << collector_->first_line() << collector_->err();
    }
    void TearDown() override {
        if (collector_) collector_->stop(SIGTERM);
        E2e::TearDown();
    }
    // Release `v`: the sample game with `v` bytes more at its assembly's end, or `assembly`.
    void publish(int v, std::vector<std::string> extra, const std::string& assembly = {}) {
        std::string game = assembly;
        if (game.empty()) {
            game = path("v" + std::to_string(v) + "/Assembly-CSharp.so");
            write_file(game, read_file(SAMPLE_ASSEMBLY) + std::string(v, '\0'));
        }
        std::vector<std::string> args = {"--out",         path(kFolder),
                                         "--version-api", std::to_string(v),
                                         "--key",         path("manifest.pem"),
                                         "--aot",         SAMPLE_METADATA,
                                         "--hotfix",      game};
        args.insert(args.end(), extra.begin(), extra.end());
        publisher(args);
    }
    void serve() {
        for (const auto& f : fs::recursive_directory_iterator(path(kFolder)))
            if (f.is_regular_file() && f.path().extension() != ".lock")
                server_.set_body("/android/" + fs::relative(f.path(), path(kFolder)).string(),
                                 read_file(f.path().string()));
    }
    // The track envelope's field `name`.
    std::string field(const std::string& name) {
        const std::string text = read_file(path(std::string(kFolder) + "/_tracks/production.sig"));
        const size_t at = text.find("\n" + name + " ");
        return at == std::string::npos
                   ? ""
                   : text.substr(at + name.size() + 2,
                                 text.find('\n', at + 1) - at - name.size() - 2);
    }
    std::vector<std::string> watch_args(std::vector<std::string> extra) {
        std::vector<std::string> a = {"--reports", path("reports.sqlite"), "--out", path(kFolder),
                                      "--key",     path("manifest.pem")};
        if (std::find(extra.begin(), extra.end(), "--every") == extra.end())
            extra.insert(extra.end(), {"--every", "1"});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> device(const std::string& data) {
        std::vector<std::string> args = host_args(data, 20);
        for (const std::string& s :
             {std::string("game_id=mygame"), "report_url=" + collector_->address() + "report"}) {
            args.push_back("--set");
            args.push_back(s);
        }
        return args;
    }
    // Boots a device until a start of it ran the game (at most 3 boots: a release that crashes
    // is dropped after two); the version of the release that ran, from the boot's summary.
    std::string boot_until_started(const std::string& data) {
        for (int i = 0; i < 4; ++i) {
            const test::Run r = run_program(device(data), dir());
            if (r.code == 0 && r.err.find(kGameStarted) != std::string::npos) {
                const std::string log = app_log(data);
                const size_t at = log.rfind("[boot] release \"");
                return at == std::string::npos
                           ? "?"
                           : log.substr(at + 16, log.find('"', at + 16) - at - 16);
            }
        }
        return "none";
    }
    // POSTs `n` events of one outcome for `release` straight to the collector, as devices of
    // other addresses would.
    void post(size_t n, const std::string& outcome, uint64_t release, const std::string& sha,
              const std::string& id_prefix) {
        for (size_t at = 0; at < n; at += 100) {
            Json batch = Json::array();
            for (size_t i = at; i < std::min(n, at + 100); ++i) {
                char id[40];
                std::snprintf(id, sizeof id, "%s%028zx", id_prefix.c_str(), i);
                batch.push_back({{"v", 1},
                                 {"install_id", std::string(id).substr(0, 32)},
                                 {"n", 1},
                                 {"track", "production"},
                                 {"release", release},
                                 {"sha256", sha},
                                 {"outcome", outcome}});
            }
            ASSERT_EQ(http_post(collector_->port(), "/report", batch.dump()).status, 204);
        }
    }
    std::string sha_of(const std::string& pointer) { return pointer.substr(pointer.find(' ') + 1); }

    std::unique_ptr<ServeProcess> collector_;
};

TEST_F(Watch, ACandidateThatCrashesAtStartIsHaltedOnceItHasEnoughStartsAndNotBefore) {
    publish(1, {"--game", "mygame"});
    publish(2, {"--rollout", "50"}, TEST_MODULE_CRASH_ENTRY);
    serve();
    Watcher watch(dir(), watch_args({"--min-starts", "200"}));
    ASSERT_TRUE(watch.says("watching candidate release 2"));

    // 300 devices: about half take the candidate, crash twice and, without a good release to
    // fall back to, end in the version error at the third start, which reports both crashes.
    // The first 50 bring some 50, under 200.
    constexpr size_t kDevices = 300, kFirst = 50;
    std::vector<std::string> ran(kDevices);
    in_parallel(kFirst, [&](size_t i) { ran[i] = boot_until_started("d" + std::to_string(i)); });
    ASSERT_TRUE(wait_until([&] {
        const std::string out = watch.out();
        return std::regex_search(out, std::regex("check: candidate [1-9][0-9]* starts"));
    }));
    const std::string early = watch.out();
    EXPECT_THAT(early, Not(HasSubstr("halted")));
    EXPECT_THAT(early, HasSubstr("waiting for 200 starts"));
    EXPECT_EQ(field("rollout"), "5000");

    in_parallel(kDevices - kFirst, [&](size_t i) {
        ran[kFirst + i] = boot_until_started("d" + std::to_string(kFirst + i));
    });
    const test::Run done = watch.finish();
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(done.out, m,
                                  std::regex("halted track production \\(candidate release 2 "
                                             "[^)]*\\) since [^)]*\\): candidate ([0-9]+) starts")))
        << done.out;
    EXPECT_GE(std::stoul(m[1]), 200u);
    EXPECT_THAT(done.out, HasSubstr("unknown ends 0.00%"));
    EXPECT_THAT(done.out, HasSubstr("track production seq 3: release 2 (")) << "the halt";
    EXPECT_EQ(field("rollout"), "0");
    // The envelope of the halt is kept in the history like every other.
    EXPECT_TRUE(file_exists(path(std::string(kFolder) + "/_history/tracks/production/3.sig")));

    // The next boots, new devices among them, take the base.
    serve();
    // Those that took the candidate had no good release to fall back to; now they start the
    // base, as new devices do.
    EXPECT_GT(std::count(ran.begin(), ran.end(), "none"), 0);
    std::vector<std::string> after(40);
    in_parallel(after.size(), [&](size_t i) {
        after[i] = boot_until_started(i % 2 ? "new" + std::to_string(i) : "d" + std::to_string(i));
    });
    EXPECT_THAT(after, testing::Each("1"));
}

TEST_F(Watch, UnknownEndsAloneHaltNothingAndSigintEndsTheWatch) {
    publish(1, {"--game", "mygame"});
    publish(2, {"--rollout", "50"});
    const std::string candidate = sha_of(field("release")), base = sha_of(field("base"));
    // As many unknown ends as a crashing candidate would have crashes; the base is all healthy.
    post(300, "ended_unknown", 2, candidate, "a");
    post(300, "healthy", 1, base, "b");
    Watcher watch(dir(), watch_args({"--min-starts", "200"}));
    ASSERT_TRUE(watch.says("check: candidate 300 starts, 0 failed"));
    EXPECT_THAT(watch.out(), HasSubstr("unknown ends 100.00%"));
    watch.signal(SIGINT);
    const test::Run done = watch.finish();
    EXPECT_EQ(done.code, 130) << done.out << done.err;
    EXPECT_THAT(done.out, HasSubstr("stopped by SIGINT"));
    EXPECT_EQ(field("rollout"), "5000");
}

TEST_F(Watch, ACandidateAnOperatorReplacedIsFollowedAndSigtermEndsTheWatch) {
    publish(1, {"--game", "mygame"});
    publish(2, {"--rollout", "50"});
    Watcher watch(dir(), watch_args({"--min-starts", "100"}));
    ASSERT_TRUE(watch.says("watching candidate release 2"));
    // The operator stages release 3 instead; release 2's crashes are not release 3's.
    publish(3, {"--rollout", "20"});
    ASSERT_TRUE(watch.says("seq 3: watching candidate release 3"));
    const std::string old_sha = [&] {
        const std::string h =
            read_file(path(std::string(kFolder) + "/_history/tracks/production/2.sig"));
        const size_t at = h.find("\nrelease 2 ");
        return h.substr(at + 11, 64);
    }();
    post(300, "crashed", 2, old_sha, "c");
    ASSERT_TRUE(watch.says("check: candidate 0 starts"));
    EXPECT_EQ(field("rollout"), "2000");
    // The operator halts it: waited on, never widened.
    publisher({"halt", "--out", path(kFolder), "--key", path("manifest.pem")});
    ASSERT_TRUE(watch.says("halted; nothing staged, waiting"));
    watch.signal(SIGTERM);
    const test::Run done = watch.finish();
    EXPECT_EQ(done.code, 143) << done.out << done.err;
    EXPECT_THAT(done.out, HasSubstr("stopped by SIGTERM"));
    EXPECT_EQ(field("rollout"), "0");
    EXPECT_EQ(field("seq"), "4");
}

TEST_F(Watch, ABadCommandLineIsTwoAndAMissingTrackOne) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    } const cases[] = {
        {{"--every", "0"}, 2, "--every needs"},
        {{"--min-rate", "1"}, 2, "--min-rate needs"},
        {{"--max-ratio", "-1"}, 2, "--max-ratio needs"},
        {{"--min-starts", "x"}, 2, "--min-starts needs"},
        {{"--track", "Bad"}, 2, "--track needs"},
        {{"--track", "beta"}, 1, "it has no envelope"},
    };
    publish(1, {"--game", "mygame"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {DLAUNCH_PUBLISH, "watch"};
        for (const std::string& a : watch_args(c.args)) args.push_back(a);
        const test::Run r = run_program(args, dir());
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
    }
}

}  // namespace
}  // namespace dlaunch::test
