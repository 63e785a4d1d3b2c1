// dlaunch, the host program, run as it ships: its command line, a boot that runs out of time,
// and whole boots through dlaunch-serve from a cold and then a warm cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "engine/texture.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Resumes the search one character after each hit, not after its end, so overlapping hits count
// too: "aa" is found twice in "aaa". `part` must not be empty, since an empty string matches at
// each position.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The --frame-stats file's lines "N WORK_US STEP", checked for their form: N from 1 with no
// gap, WORK_US a whole number, STEP one of the documented steps. Returns the steps in order
// with repeats folded.
std::vector<std::string> frame_steps(const std::string& text) {
    static const std::vector<std::string> steps = {"start",    "query",   "manifest", "downloads",
                                                   "decoding", "loading", "game"};
    std::vector<std::string> seen;
    std::istringstream lines(text);
    std::string line;
    int64_t expected = 1;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        const std::regex form("([0-9]+) ([0-9]+) ([a-z]+)");
        std::smatch m;
        if (!std::regex_match(line, m, form)) {
            ADD_FAILURE() << "not a frame line";
            return seen;
        }
        EXPECT_EQ(std::stoll(m[1]), expected++);
        EXPECT_THAT(steps, testing::Contains(m[3].str()));
        if (seen.empty() || seen.back() != m[3]) seen.push_back(m[3]);
    }
    EXPECT_GT(expected, 1) << "no frame lines";
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return seen;
}

class Host : public test::TestEnv {
  protected:
    // Goes in front of the given arguments, so host({"--help"}) runs as dlaunch --headless --help.
    // A test that picks its own view, or leaves the choice to the program, calls host_as_is
    // instead.
    test::Run host(std::vector<std::string> args) {
        // Never a window, so a display on the machine changes nothing.
        args.insert(args.begin(), "--headless");
        return host_as_is(args);
    }
    // The program's path goes in last and so ends up first, where run_program looks for what to
    // start. The output files land in this test's own folder.
    test::Run host_as_is(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_HOST);
        return test::run_program(args, dir());
    }
};

TEST_F(Host, CommandLineFaultsExitWithOneAndNameTheFault) {
    test::write_file(path("settings.txt"), "log=1\n");
    // Read as unknown, a misspelt security key would boot unverified.
    test::write_file(path("typo.ini"), "log=1\nmanifset_key=KEY\n");
    const std::string near_miss = " is a near miss of the security key ";
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"--windowed"}, "unknown argument '--windowed'"},
        {{"--window"}, "--window and --headless exclude each other"},
        {{"--screenshot-at", "5"}, "--screenshot-at needs --screenshot FILE.png"},
        {{"--screenshot", "a.png", "--screenshot-at", "0"},
         "--screenshot-at needs a frame number from 1, not '0'"},
        {{"--data"}, "--data needs a value"},
        {{"--data", ""}, "--data needs a non-empty value"},
        {{"--fps", "0"}, "--fps needs a whole number from 1 to 1000, not '0'"},
        {{"--fps", "30x"}, "--fps needs a whole number from 1 to 1000, not '30x'"},
        {{"--max-seconds", "-1"}, "--max-seconds needs a number of seconds above 0, not '-1'"},
        {{"--max-seconds", "soon"}, "--max-seconds needs a number of seconds above 0"},
        {{"--set", "sd_api"}, "--set needs KEY=VALUE, not 'sd_api'"},
        {{"--set", "=x"}, "--set needs KEY=VALUE, not '=x'"},
        {{"--settings", path("settings.txt"), "--settings", path("missing.txt")},
         "cannot read settings file '" + path("missing.txt") + "'"},
        {{"--data", path("data"), "--settings", path("typo.ini")},
         "'" + path("typo.ini") + "' line 2: 'manifset_key'" + near_miss + "'manifest_key'"},
        {{"--data", path("data"), "--set", "ca_file =/etc/ca.pem"},
         "--set: 'ca_file '" + near_miss + "'ca_file'"},
        {{"--data", path("data"), "--package", path("missing.zip")},
         "start-up failed: package '" + path("missing.zip") + "' is not a readable file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const test::Run r = host(row.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_THAT(r.err, HasSubstr("dlaunch: " + row.message));
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Host, HelpListsTheFlagsAndTheExitStatus) {
    const test::Run r = host({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("usage: dlaunch [--data DIR]"));
    EXPECT_THAT(r.out, HasSubstr("--headless"));
    EXPECT_THAT(r.out, HasSubstr("2 --max-seconds ran out first"));
    // The window's flags where the build has the window, and only there.
    for (const char* flag : {"--window", "--screenshot", "--screenshot-at"}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(r.out.find(std::string(flag) + " ") != std::string::npos, DLAUNCH_WINDOW != 0);
    }
}

// No sd_api is given, so the boot cannot get anywhere and the time limit has to end it. The tip on
// the progress line shows which of the two settings sources won.
TEST_F(Host, ABootWithoutItsServiceRunsOutOfTimeWithTwo) {
    // The later setting wins: the file's tip is replaced by --set.
    test::write_file(path("settings.txt"), "txt_loadtip=from the file\nlog=1\n");
    const test::Run r =
        host({"--data", path("data"), "--settings", path("settings.txt"), "--set",
              "txt_loadtip=from the command line", "--virtual-time", "--max-seconds", "3"});
    EXPECT_EQ(r.code, 2) << r.err;
    // Not a terminal: one line per change of the screen, no carriage returns.
    EXPECT_THAT(r.out, HasSubstr("[....................]   0% from the command line\n"));
    // Together with the line matched above, this shows that --set replaced the tip and that the
    // file's value never reached the screen, not even for a moment.
    EXPECT_THAT(r.out, Not(HasSubstr("from the file")));
    EXPECT_THAT(r.out, Not(HasSubstr("\r")));
    EXPECT_THAT(r.err, HasSubstr("dlaunch: stopped after --max-seconds 3, the game had not quit"));
    // The scene was destroyed at exit, so the frame host wrote its record.
    EXPECT_THAT(r.err, HasSubstr("__runtime OnDestroy"));
    // The test does not create the data folder itself, so the log being there also shows that the
    // program made the folder and _user in it.
    EXPECT_TRUE(std::filesystem::exists(path("data/_user/app.log")));
}

TEST_F(Host, ARefusedServiceShowsTheErrorWindow) {
    // Nothing listens on port 1: each query fails at once, and after 3 s the window shows.
    const test::Run r = host({"--data", path("data"), "--set", "sd_api=http://127.0.0.1:1/",
                              "--virtual-time", "--max-seconds", "8"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("| 提 示: "));
    EXPECT_THAT(r.out, HasSubstr("江湖路远，连接受阻。请少侠稍作休息，等待片刻后再试。\n"));
}

#if DLAUNCH_WINDOW
TEST_F(Host, FrameStatsWriteALinePerFrameAndAFailedWriteFailsNothing) {
    // Nothing listens on port 1: the boot stays at its query for all 2 s (60 frames).
    const test::Run r =
        host({"--data", path("data"), "--set", "sd_api=http://127.0.0.1:1/", "--virtual-time",
              "--max-seconds", "2", "--frame-stats", path("frames.txt")});
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string text = test::read_file(path("frames.txt"));
    EXPECT_EQ(count_of(text, "\n"), 60u);
    EXPECT_EQ(frame_steps(text), std::vector<std::string>{"query"});

    // A folder that is not there: said once, the run's status stays its own, no file left.
    const std::string missing = path("no/such/frames.txt");
    const test::Run lost = host({"--data", path("data"), "--set", "sd_api=http://127.0.0.1:1/",
                                 "--virtual-time", "--max-seconds", "1", "--frame-stats", missing});
    EXPECT_EQ(lost.code, 2) << lost.err;
    EXPECT_EQ(count_of(lost.err, "--frame-stats"), 1u) << lost.err;
    EXPECT_THAT(lost.err, HasSubstr("dlaunch: --frame-stats: cannot write '" + missing + "': "));
    EXPECT_FALSE(std::filesystem::exists(path("no")));

    const test::Run status = host({"--status", "--frame-stats", path("frames.txt")});
    EXPECT_EQ(status.code, 1);
    EXPECT_THAT(status.err, HasSubstr("--frame-stats goes with a boot only"));
}

TEST_F(Host, AScreenshotRendersAFrameOffScreen) {
    // Nothing answers on port 1, so the launch screen stays up.
    const std::vector<std::string> args = {"--data",
                                           path("data"),
                                           "--set",
                                           "sd_api=http://127.0.0.1:1/",
                                           "--virtual-time",
                                           "--max-seconds",
                                           "1",
                                           "--screenshot-at",
                                           "3"};
    auto with_shot = [&](const std::string& file) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--screenshot", file});
        return a;
    };
    const test::Run r = host(with_shot(path("shot.png")));
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string png = test::read_file(path("shot.png"));
    auto shot = engine::Texture::create(1, 1);
    ASSERT_TRUE(shot->load_image({reinterpret_cast<const uint8_t*>(png.data()), png.size()}))
        << engine::Texture::last_error();
    // The screen's size, the moon of the splash bright against the night sky.
    EXPECT_EQ(shot->width(), 720);
    EXPECT_EQ(shot->height(), 1280);
    EXPECT_GT(shot->pixel(504, 243)[0], 200);
    EXPECT_LT(shot->pixel(20, 20)[0], 60);

    const test::Run bad = host(with_shot(path("no/such/folder/shot.png")));
    EXPECT_EQ(bad.code, 1);
    EXPECT_THAT(bad.err, HasSubstr("dlaunch: cannot write the screenshot: Failed to open '" +
                                   path("no/such/folder/shot.png") + "'"));
}

TEST_F(Host, WithoutADisplayTheWindowFailsTheStartAndTheDefaultWarns) {
    // SDL's video start-up pulls in D-Bus, which keeps allocations to the end of the process.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    const std::vector<std::string> boot = {
        "--data",         path("data"),    "--set", "sd_api=http://127.0.0.1:1/",
        "--virtual-time", "--max-seconds", "1"};
    struct Row {
        const char* display;  // null: unset
        const char* view;     // null: the default
        int code;
        std::string message;
    };
    const Row rows[] = {
        {nullptr, "--window", 1,
         "dlaunch: start-up failed: cannot open a window: no display (DISPLAY and "
         "WAYLAND_DISPLAY are unset)\n"},
        // A display that nobody serves: SDL falls back to drawing into memory.
        {":64999", "--window", 1,
         "dlaunch: start-up failed: cannot open a window: no display answered (SDL offered only "
         "its offscreen driver, which shows nothing)\n"},
        {nullptr, nullptr, 2,
         "dlaunch: no display (DISPLAY and WAYLAND_DISPLAY are unset); the launch screen stays "
         "on the terminal\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        if (row.display)
            setenv("DISPLAY", row.display, 1);
        else
            unsetenv("DISPLAY");
        std::vector<std::string> args = boot;
        if (row.view) args.insert(args.begin(), row.view);
        const test::Run r = host_as_is(args);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_THAT(r.err, HasSubstr(row.message));
        // A start that fails for want of a window has made no data folder.
        if (row.code == 1) {
            EXPECT_FALSE(std::filesystem::exists(path("data")));
        }
    }
}

#else

// The counterpart of the two tests above for a build without a renderer. Both flags have to be
// refused before the start touches the disk, while a plain boot works as usual.
TEST_F(Host, ABuildWithoutTheWindowRefusesTheWindowAndTheScreenshotBeforeItStarts) {
    const std::string why =
        ": this build of dlaunch has no window and no renderer (configured with "
        "DLAUNCH_WINDOW=OFF, without SDL2)\n";
    const std::vector<std::string> boot = {"--data", path("data"), "--virtual-time",
                                           "--max-seconds", "1"};
    // Takes the flags by value and appends the common boot arguments, so the flag under test comes
    // first and `boot` stays unchanged for the next call.
    auto with = [&](std::vector<std::string> view) {
        view.insert(view.end(), boot.begin(), boot.end());
        return view;
    };
    const test::Run window = host_as_is(with({"--window"}));
    EXPECT_EQ(window.code, 1);
    // An exact comparison, not a substring: the refusal is all that stderr holds.
    EXPECT_EQ(window.err, "dlaunch: --window" + why);
    EXPECT_EQ(window.out, "");
    // This run goes through host(), so the screenshot is refused even when --headless is given and
    // no window is wanted.
    const test::Run shot = host(with({"--screenshot", path("shot.png")}));
    EXPECT_EQ(shot.code, 1);
    EXPECT_EQ(shot.err, "dlaunch: --screenshot" + why);
    // No data folder means that the refusal came before start-up, which would have created it.
    EXPECT_FALSE(std::filesystem::exists(path("data")));
    EXPECT_FALSE(std::filesystem::exists(path("shot.png")));

    // The default stays on the terminal, with nothing to warn of, display or none.
    setenv("DISPLAY", ":64999", 1);
    const test::Run plain =
        host_as_is({"--data", path("data"), "--set", "sd_api=http://127.0.0.1:1/", "--virtual-time",
                    "--max-seconds", "1"});
    EXPECT_EQ(plain.code, 2) << plain.err;
    EXPECT_THAT(plain.out, HasSubstr("[....................]   0% "));
    // These two phrases belong to the messages that a build with the window prints when it has no
    // display, as the test in the other branch expects them.
    EXPECT_THAT(plain.err, Not(HasSubstr("stays on the terminal")));
    EXPECT_THAT(plain.err, Not(HasSubstr("cannot open a window")));
}
#endif

// True when this process can create a file in `dir` (as root, permissions do not stop it).
bool can_write_in(const std::string& dir) {
    // The process id keeps test programs running side by side from using the same name. O_EXCL
    // makes the open fail on an existing file, so the unlink below removes nothing but the file
    // made here.
    const std::string probe = dir + "/dlaunch-test-probe-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // A failed open counts as "cannot write" whatever the reason, which is enough for choosing a
    // folder to test with.
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

TEST_F(Host, ADataFolderThatCannotBeMadeOrWrittenEndsTheStartWithOne) {
    test::write_file(path("plain-file"), "not a folder");
    // A path below a plain file cannot become a folder for any user, so this half also works when
    // the tests run as root.
    const test::Run under_a_file = host({"--data", path("plain-file/data"), "--max-seconds", "1"});
    EXPECT_EQ(under_a_file.code, 1);
    EXPECT_THAT(under_a_file.err,
                HasSubstr("dlaunch: start-up failed: cannot create data folder '" +
                          path("plain-file/data") + "'"));

    // A folder that exists and takes no new file even from root: a kernel one.
    const std::string read_only = "/sys/kernel";
    // Skips just the second half, as the checks above have already run. The folder is tested
    // first, so a machine without it never gets to the probe.
    if (!std::filesystem::is_directory(read_only) || can_write_in(read_only))
        GTEST_SKIP() << "no folder here that refuses new files";
    const test::Run r = host({"--data", read_only, "--max-seconds", "1"});
    EXPECT_EQ(r.code, 1);
    // The match stops after the colon, which leaves the system's own reason for the failure open.
    EXPECT_THAT(r.err, HasSubstr("dlaunch: start-up failed: cannot write in the data folder '" +
                                 read_only + "': "));
    EXPECT_EQ(r.out, "");
}

TEST_F(Host, SettingsMistakesAreErrorRecordsNamingTheFileAndLine) {
    const std::string file = path("game.ini");
    test::write_file(file,
                     "# the service\n"
                     "; an old line\n"
                     "  @ an indented comment\n"
                     "\n"
                     "sd_api=http://127.0.0.1:1/\n"
                     "txt_loadtip = a tip\n"
                     "cdn http://127.0.0.1:1/\n"
                     "guild_banner=blue\n");
    test::write_file(path("data/_user/__debug.ini"), "# the test phone\nlog=1\nfsp=30\n");
    const test::Run r = host({"--data", path("data"), "--settings", file, "--set", "local=true",
                              "--virtual-time", "--max-seconds", "1"});
    EXPECT_EQ(r.code, 2) << r.err;
    const std::string debug_file = path("data/_user/") + "/__debug.ini";
    const std::vector<std::string> warnings = {
        "'" + file +
            "' line 6: unknown key 'txt_loadtip ' (the game may read keys of its own); did you "
            "mean 'txt_loadtip'?",
        "'" + file + "' line 7: skipped, it has no \"=\": cdn http://127.0.0.1:1/",
        "'" + file + "' line 8: unknown key 'guild_banner' (the game may read keys of its own)",
        "--set: 'local' is read from the debug override file (_user/__debug.ini) only",
        "'" + debug_file +
            "' line 3: unknown key 'fsp' (the game may read keys of its own); did you mean "
            "'fps'?",
    };
    const std::string log = test::read_file(path("data/_user/app.log"));
    for (const std::string& w : warnings) {
        SCOPED_TRACE(w);
        EXPECT_EQ(count_of(r.err, " E [settings] " + w + "\n"), 1u);
        EXPECT_EQ(count_of(log, " E [settings] " + w + "\n"), 1u);
    }
    EXPECT_EQ(count_of(r.err, "[settings]"), warnings.size());
}

TEST_F(Host, ABrokenPackagedSceneFileStopsTheStart) {
    // The file is valid JSON, but the name is a number where text is needed, so it is the check of
    // the scene's content that fails and not the parser.
    test::write_file(path("assets/launch/launch.scene.json"), R"({"objects": [{"name": 1}]})");
    const test::Run r = host({"--data", path("data"), "--assets", path("assets")});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("dlaunch: start-up failed: Failed to load scene '" +
                                 path("assets/launch/launch.scene.json") +
                                 "': a root has no \"name\" text"));
}

TEST_F(Host, BootsTheSampleGameColdThenWarmThroughTheContentServer) {
    const test::Run key =
        test::run_program({DLAUNCH_PUBLISH, "keygen", "--out", path("manifest.pem")}, dir());
    ASSERT_EQ(key.code, 0) << key.err;
    std::string public_key = key.out;
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
    const test::Run pub = test::run_program(
        {DLAUNCH_PUBLISH, "--out", path("root/android"), "--version-api", "1", "--key",
         path("manifest.pem"), "--aot", SAMPLE_METADATA, "--hotfix", SAMPLE_ASSEMBLY},
        dir());
    ASSERT_EQ(pub.code, 0) << pub.err;
    // The game's picture is published as it is, at the path its image view asks for.
    const std::string picture = path("root/android/_ads/logo.png");
    test::write_file(picture, test::read_file(SAMPLE_PICTURE));

    test::ServeProcess serve({"--root", path("root")}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const std::vector<std::string> args = {"--data",
                                           path("data"),
                                           "--virtual-time",
                                           "--max-seconds",
                                           "60",
                                           "--set",
                                           "sd_api=" + serve.address(),
                                           "--set",
                                           "manifest_key=" + public_key};
    for (const char* boot : {"cold", "warm"}) {
        SCOPED_TRACE(boot);
        std::vector<std::string> with_stats = args;
        with_stats.insert(with_stats.end(), {"--frame-stats", path("frames.txt")});
        const test::Run r = host(with_stats);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("[sample game] Main.startGameHotFix: the game started"));
        EXPECT_THAT(r.err, HasSubstr("dlaunch: the game's entry point ran after "));
        EXPECT_THAT(r.out, HasSubstr("[####################] 100% "));
        EXPECT_THAT(r.out, HasSubstr("[launch screen closed]\n"));
        EXPECT_THAT(r.err, HasSubstr("[sample game] the picture arrived: _ads/logo.png 96x48"));
        // The boot's steps in their order, never going back, each frame after the entry point
        // the game's. Over loopback several steps may end within one frame (the manifest in the
        // query's, the downloads in the manifest's), so which of them end a frame varies.
        const std::vector<std::string> steps = frame_steps(test::read_file(path("frames.txt")));
        const std::vector<std::string> order = {"start",    "query",   "manifest", "downloads",
                                                "decoding", "loading", "game"};
        auto at = order.begin();
        for (const std::string& step : steps) {
            at = std::find(at, order.end(), step);
            EXPECT_NE(at, order.end())
                << step << " out of order in " << testing::PrintToString(steps);
        }
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front(), "query");
        EXPECT_EQ(steps.back(), "game");
        // The warm boot can only show it from the copy the cold one kept.
        std::filesystem::remove(picture);
    }
    ASSERT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    // Both boots asked for the environment and the manifest; only the cold one for the modules.
    EXPECT_EQ(count_of(serve.out(), "GET /sd/extend?"), 2u);
    EXPECT_EQ(count_of(serve.out(), "GET /android/_versionh?"), 2u);
    EXPECT_EQ(count_of(serve.out(), "GET /android/Assembly-CSharp.so_"), 1u);
    EXPECT_EQ(count_of(serve.out(), "GET /android/sample_game_metadata.so_"), 1u);
}

}  // namespace
}  // namespace dlaunch
