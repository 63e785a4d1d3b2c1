/*
 * Runs the start-up of the service layer and checks what it leaves in static fields, the scene,
 * the console and the log file. Files, failing backends, log level and play mode must be arranged
 * before init, since it reads them once. Callbacks registered between init and _initComplete wait
 * on the global event bus and run at completion; later ones run at once. The last two fixtures
 * need no init: they cover the copying of bytes to be saved and the asynchronous write callback.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/frame_loop.h"
#include "engine/main_queue.h"
#include "engine/scene.h"
#include "engine/testing/fault_file_backend.h"
#include "engine/texture.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "net/sys_www.h"
#include "runtime/bevent.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "runtime/error_records.h"
#include "runtime/service_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using engine::FrameLoop;
using engine::Scene;

class InitTest : public test::ServiceEnv {
  protected:
    // Counts by name over the root objects, so a second host would show up, which a lookup
    // returning one object could not reveal.
    static int hosts() {
        int n = 0;
        for (size_t i = 0; i < Scene::current().root_count(); ++i)
            n += Scene::current().root(i)->name() == "__runtime";
        return n;
    }
};

TEST_F(InitTest, SecondInitChangesNothing) {
    E_api::init();
    const auto bus = E_api::eventG;
    E_runtime* const runtime = E_api::runtime;
    SysWWW* const loader = E_api::loader;
    const int64_t start = clock_->local_ms();
    EXPECT_EQ(E_api::timeStart, start);
    EXPECT_EQ(E_api::timeNow, start);

    // Had the second init taken the time again, timeStart would now read start + 500.
    clock_->advance(500);
    E_api::init();

    EXPECT_EQ(hosts(), 1);
    EXPECT_EQ(E_api::eventG, bus);
    EXPECT_EQ(E_api::runtime, runtime);
    EXPECT_EQ(E_api::loader, loader);
    EXPECT_EQ(E_api::timeStart, start);
    EXPECT_EQ(E_api::timeNow, start);

    engine::SceneObject* host = Scene::current().find("__runtime");
    ASSERT_NE(host, nullptr);
    // The static pointers refer to components of the one host object, so their lifetime is tied to
    // the scene object.
    EXPECT_EQ(host->get_component<E_runtime>(), runtime);
    EXPECT_EQ(host->get_component<SysWWW>(), loader);
    EXPECT_FALSE(runtime->isLaunch);
    EXPECT_EQ(Eutil::logFile, log_path());
    EXPECT_TRUE(FrameLoop::shared().run_in_background());
    EXPECT_EQ(FrameLoop::shared().sleep_timeout(), FrameLoop::sleep_never);
}

TEST_F(InitTest, ReusesAHostObjectLeftInTheScene) {
    engine::SceneObject* host = Scene::current().create("__runtime");
    // The host has a runtime but no loader yet. init must keep the component it finds and add just
    // the missing one.
    auto* runtime = host->add_component<E_runtime>();

    E_api::init();

    EXPECT_EQ(hosts(), 1);
    EXPECT_EQ(E_api::runtime, runtime);
    EXPECT_EQ(E_api::loader, host->get_component<SysWWW>());
    EXPECT_TRUE(host->survives_scene_change());
    // Shows that the mark set by init has its effect: an object without it would not outlive the
    // change of scene.
    Scene::current().change_scene();
    EXPECT_TRUE(host->alive());
}

TEST_F(InitTest, TheErrorPictureIsPlainRed) {
    E_api::init();
    ASSERT_NE(E_api::tex_err, nullptr);
    EXPECT_EQ(E_api::tex_err->pixel(0, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(InitTest, KeepsAnErrorPictureSetBeforeStartUp) {
    const auto mine = engine::Texture::create(1, 1);
    // init fills this field only while it is null, so a picture chosen earlier stays.
    E_api::tex_err = mine;
    E_api::init();
    EXPECT_EQ(E_api::tex_err, mine);
}

TEST_F(InitTest, RotationKeepsTheLastRunAndLeavesAnEmptyLog) {
    test::write_file(log_path(), "last run\n");
    test::write_file(log_path() + "_prev", "older run\n");

    E_api::init();

    // Rotation replaces an existing _prev file, so one earlier run is kept and "older run" is
    // gone.
    EXPECT_EQ(test::read_file(log_path() + "_prev"), "last run\n");
    EXPECT_TRUE(test::file_exists(log_path()));
    EXPECT_EQ(test::read_file(log_path()), "");
}

TEST_F(InitTest, RotationWithoutALogCreatesNothing) {
    test::write_file(log_path() + "_prev", "older run\n");

    E_api::init();

    // With no current log there is nothing to rotate, and the _prev file must not be lost or
    // replaced by an empty one.
    EXPECT_EQ(test::read_file(log_path() + "_prev"), "older run\n");
    EXPECT_FALSE(test::file_exists(log_path()));
}

// A log that cannot rotate or be written never stops the start: an error record, and the
// service layer is up.
TEST_F(InitTest, ALogThatCannotRotateKeepsTheLastRunAndTheStartGoesOn) {
    test::write_file(log_path(), "last run\n");
    auto faults = std::make_shared<engine::FaultFileBackend>();
    // Fails a single rename and leaves writes working, so the record about the failure can still
    // be appended to the log.
    faults->fail_next_rename(EACCES);
    engine::set_files(faults);

    E_api::init();

    EXPECT_NE(E_api::runtime, nullptr);
    EXPECT_NE(E_api::loader, nullptr);
    EXPECT_FALSE(test::file_exists(log_path() + "_prev"));
    // Not emptied: the last run's records stay, this run's follow them.
    const std::vector<std::string> lines = log_lines();
    // Stops the test here if there are fewer lines, since the next checks index the first two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "last run");
    EXPECT_THAT(lines[1], HasSubstr("E [init] the log file was not rotated: "
                                    "dlaunch::engine::FileError: Failed to rename '" +
                                    log_path() + "'"));
}

TEST_F(InitTest, AnUnwritableLogFolderStillStartsAndSaysSoOnce) {
    test::write_file(log_path(), "last run\n");
    auto faults = std::make_shared<engine::FaultFileBackend>();
    // Writes keep failing from here on, unlike the single failed rename above, so neither the
    // rotation record nor a later one can reach the file.
    faults->fail_writes(true, EACCES);
    engine::set_files(faults);

    E_api::init();
    Eutil::log2fileErr("a later record");

    EXPECT_NE(E_api::runtime, nullptr);
    EXPECT_NE(E_api::loader, nullptr);
    const std::vector<std::string> records = test::error_records(*console_);
    EXPECT_THAT(records, Contains(HasSubstr("E [init] the log file was not rotated:")));
    // At least two records failed to reach the file, the one about the rotation and the later one,
    // yet the notice must appear exactly once. The records themselves still go to the console.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) {
                                return r.starts_with(
                                    "E [log] the log file cannot be written, "
                                    "records go to the console only: ");
                            }),
              1);
    EXPECT_THAT(records, Contains("E a later record"));
}

// Reads of the debug override file fail, as on a damaged disk.
class UnreadableDebugFile : public engine::RealFileBackend {
  public:
    std::vector<uint8_t> read(const std::string& p) override {
        // Matches on the end of the path, whatever the folder; other reads go to the real files,
        // so start-up meets just this one failure.
        if (p.ends_with("__debug.ini")) throw engine::FileError("read", p, EIO);
        return RealFileBackend::read(p);
    }
};

TEST_F(InitTest, AnUnreadableDebugFileIsARecordAndTheStartGoesOn) {
    test::write_file(user_root() + "__debug.ini", "log=3\n");
    engine::set_files(std::make_shared<UnreadableDebugFile>());
    // Differs from both the default 0 and the 3 in the file, so a level of 1 afterwards means that
    // the override was not applied and the level was not reset.
    E_ini::log = 1;

    E_api::init();

    EXPECT_NE(E_api::runtime, nullptr);
    EXPECT_EQ(E_ini::log, 1);
    EXPECT_THAT(test::error_records(*console_),
                Contains(AllOf(HasSubstr("E [init] the debug overrides were not read:"),
                               HasSubstr("__debug.ini"))));
}

TEST_F(InitTest, OnlyExceptionMessagesReachTheLogFile) {
    E_api::init();

    engine::Console::exception("std::runtime_error: boom", "at the test");
    engine::Console::error("an error line");
    engine::Console::warning("a warning");
    engine::Console::info("a plain line");

    // The record's own echo on the error channel does not come back into the file.
    EXPECT_THAT(log_lines(), ElementsAre("E std::runtime_error: boom at the test"));
    // The exception appears with the E of a log record, while the plain error line has none
    // because it went to the console alone.
    EXPECT_EQ(
        test::error_records(*console_),
        (std::vector<std::string>{"E std::runtime_error: boom at the test", "an error line"}));
}

// The log path and the console hook are set up in either mode; rotation, overrides, frame settings
// and the host object belong to play mode. The two files written here would be rotated and applied
// if init went further.
TEST_F(InitTest, OutsidePlayModeStopsAfterTheConsoleHook) {
    engine::App::set_playing(false);
    test::write_file(log_path(), "last run\n");
    test::write_file(user_root() + "__debug.ini", "log=3\nfps=12\n");

    E_api::init();

    EXPECT_EQ(Eutil::logFile, log_path());
    EXPECT_FALSE(test::file_exists(log_path() + "_prev"));
    EXPECT_EQ(Scene::current().find("__runtime"), nullptr);
    EXPECT_EQ(E_api::runtime, nullptr);
    EXPECT_EQ(E_api::loader, nullptr);
    EXPECT_FALSE(FrameLoop::shared().run_in_background());
    EXPECT_EQ(E_ini::log, 0);
    EXPECT_NE(FrameLoop::shared().target_frame_rate(), 12);

    engine::Console::exception("boom", "stack");
    // The first 9 characters are the old line "last run\n", so the new record was appended and did
    // not replace the file.
    EXPECT_EQ(test::read_file(log_path()).substr(0, 9), "last run\n");
    EXPECT_EQ(log_lines().back(), "E boom stack");
}

// The debug overrides "log" and "fps", one start-up per case.
struct OverrideCase {
    const char* name;
    const char* ini;  // null: no override file
    // Chosen per case so that an applied override can be told from a level that was left alone.
    int32_t log_before;
    int32_t log_after;
    int fps_after;  // the rate is 60 before start-up
    // Whether the closing record of init is expected in the log; in the table this goes with a
    // level above 0 after start-up.
    bool record;

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }
};

class InitOverrideTest : public test::ServiceEnv,
                         public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(InitOverrideTest, AppliesTheOverrides) {
    const OverrideCase& c = GetParam();
    if (c.ini) test::write_file(user_root() + "__debug.ini", c.ini);
    E_ini::log = c.log_before;
    // A known rate to start from, so a case that expects 60 shows that the override was ignored.
    FrameLoop::shared().set_target_frame_rate(60);

    E_api::init();

    EXPECT_EQ(E_ini::log, c.log_after);
    EXPECT_EQ(FrameLoop::shared().target_frame_rate(), c.fps_after);
    // The elapsed time is 0 because the test clock does not move during init.
    const std::string record = " 核心逻辑执行完毕，耗时= 0 ms\n目录= " + E_ini::rootBase +
                               " \n源目录= " + E_ini::rootSource + "\n";
    // A log that does not exist reads as empty, so cases without a record accept either.
    const std::string log = test::file_exists(log_path()) ? test::read_file(log_path()) : "";
    if (c.record) {
        EXPECT_TRUE(log.ends_with(record)) << log;
        // sizeof counts the literal's closing null, hence the -1: 22 characters of time stamp plus
        // the record. The exact length rules out further text in front of it.
        EXPECT_EQ(log.size(), sizeof "yyyyMMdd HH:mm:ss.fff " - 1 + record.size()) << log;
    } else {
        EXPECT_EQ(log, "");
    }
}

// The level is taken as given, including 0, whereas a rate is applied only when positive: 30
// replaces 60, but 0 and -5 leave it.
const OverrideCase kOverrideCases[] = {
    {"NoOverrideFile", nullptr, 1, 1, 60, true},
    {"LogZeroHidesTheRecord", "log=0\n", 3, 0, 60, false},
    {"LogRaisesTheLevel", "log=2\n", 0, 2, 60, true},
    {"Fps30SetsTheRate", "fps=30\n", 0, 0, 30, false},
    {"FpsZeroKeepsTheRate", "fps=0\n", 0, 0, 60, false},
    {"FpsNegativeKeepsTheRate", "fps=-5\n", 0, 0, 60, false},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Overrides, InitOverrideTest, ::testing::ValuesIn(kOverrideCases),
                         [](const auto& info) { return std::string(info.param.name); });

class InitWaitTest : public test::ServiceEnv {
  protected:
    // Refers to the caller's variable, which must therefore live as long as the handler can still
    // be called. Each call makes a new lambda, so two results never count as equal handlers.
    Rtn_int counter(int& n, int32_t result) {
        return [&n, result] {
            ++n;
            return result;
        };
    }
};

TEST_F(InitWaitTest, InitCompleteBeforeInitDoesNothing) {
    EXPECT_FALSE(E_api::_initComplete());
    // Asking for completion too early must not create the bus as a side effect.
    EXPECT_EQ(E_api::eventG, nullptr);
}

TEST_F(InitWaitTest, WaitingCallbacksRunOnceAtCompletion) {
    E_api::init();
    int once = 0, kept = 0;
    E_api::try_init(counter(once, 1));
    // Kept in a variable because the bus recognises a repeat by equality, and a second
    // counter(kept, 0) would be another handler.
    const Rtn_int stays = counter(kept, 0);
    E_api::try_init(stays);
    E_api::try_init(stays);  // registered once
    EXPECT_EQ(once + kept, 0);
    EXPECT_EQ(E_api::eventG->size(E_api::const_init), 2);

    // True for the call that completes the start; a repeat returns false and runs no callbacks, as
    // checked below.
    EXPECT_TRUE(E_api::_initComplete());
    EXPECT_EQ(once, 1);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(E_api::eventG->size(E_api::const_init), 1);  // the one that returned 1 is gone

    EXPECT_FALSE(E_api::_initComplete());
    EXPECT_EQ(kept, 1);
    E_api::event_call(E_api::const_init);  // only the game raising event 1 runs it again
    EXPECT_EQ(once, 1);
    EXPECT_EQ(kept, 2);
}

TEST_F(InitWaitTest, AfterCompletionCallbacksRunAtOnce) {
    E_api::init();
    int inner = 0, late = 0;
    // A waiting callback that asks again, from inside the completion, runs its argument at once.
    E_api::try_init([&] {
        // The start already counts as complete while the waiting callbacks run. Were it marked
        // only afterwards, this handler would join the list being dispatched and inner would still
        // be 0 on the next line.
        E_api::try_init(counter(inner, 0));
        EXPECT_EQ(inner, 1);
        return 1;
    });
    EXPECT_TRUE(E_api::_initComplete());
    EXPECT_EQ(inner, 1);

    E_api::try_init(counter(late, 0));
    EXPECT_EQ(late, 1);
    // Neither inner nor late was stored on the bus, and the waiting callback dropped itself by
    // returning 1. The emptied list stays, hence 0 and not -1.
    EXPECT_EQ(E_api::eventG->size(E_api::const_init), 0);
}

TEST_F(InitWaitTest, CompletingTheEnvironmentReleasesTheWaitingCallbacks) {
    E_api::init();
    int waited = 0;
    E_api::try_init(counter(waited, 1));
    // Completes the start by itself, so the direct call below finds nothing left to do.
    E_ini::env_complete();
    EXPECT_EQ(waited, 1);
    EXPECT_FALSE(E_api::_initComplete());  // already complete
}

TEST_F(InitWaitTest, EventForwardsWorkOnTheGlobalBus) {
    E_api::init();
    int n = 0;
    const Rtn_int h = counter(n, 0);
    EXPECT_TRUE(E_api::event_add(5, h));
    EXPECT_FALSE(E_api::event_add(5, h));
    E_api::event_call(5);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(E_api::event_clear(5), 1);
    EXPECT_EQ(E_api::eventG->size(5), 0);
    EXPECT_TRUE(E_api::event_add(5, h));
    EXPECT_TRUE(E_api::event_rem(5, h));
    EXPECT_FALSE(E_api::event_rem(5, h));
    EXPECT_TRUE(E_api::event_add(7, h));
    // Clearing one event leaves an empty list of size 0, as above; clearing them all removes the
    // lists, so both sizes become -1.
    E_api::event_clearAll();
    EXPECT_EQ(E_api::eventG->size(5), -1);
    EXPECT_EQ(E_api::eventG->size(7), -1);
}

class SaveBytesTest : public test::TestEnv {
  protected:
    void TearDown() override {
        // The extension is process-wide and would otherwise change the results of later tests.
        E_ini::ext_ab.clear();
        TestEnv::TearDown();
    }
};

// With no extension set, a name without a "." is copied; with one set, a name that ends in it is.
// So with ".ab", "ui/main.ab" is copied, but "main.ab.bak" and "data" are not.
TEST_F(SaveBytesTest, CopiesArchivesAndNamesWithoutExtension) {
    const struct {
        const char* ext_ab;
        const char* name;
        bool copy;
    } rows[] = {
        {"", "data", true},          {"", "a/b.txt", false},
        {"", "dir.v2/data", false},  // any ".", not only in the file name
        {".ab", "ui/main.ab", true}, {".ab", "ui/main.txt", false},
        {".ab", "data", false},      {".ab", "main.ab.bak", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.ext_ab) + " / " + row.name);
        E_ini::ext_ab = row.ext_ab;
        const auto in = std::make_shared<Bytes>(Bytes{1, 2, 3});
        const BytesRef out = E_api::getSaveBytes(row.name, in);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(*out, *in);
        // Content is equal in both cases; comparing the pointers tells a copy from the caller's
        // own array, which changes to the input would still reach.
        EXPECT_EQ(out != in, row.copy);
    }
}

// The callback is the copy queue's writeBytesAsync; with an inline pool its file work is done
// inside the call and its end waits for the main queue.
class WriteBytesTest : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        engine::WorkerPool::set_workers(0);
    }
};

TEST_F(WriteBytesTest, WritesAndCompletesOnTheMainQueue) {
    const Plugin_writeBytesAsync w = E_api::file_writeBytesAsync();
    EXPECT_TRUE(w == E_api::file_writeBytesAsync());  // every read is the same callback
    EXPECT_TRUE(w == Plugin_writeBytesAsync(&Ufile::writeBytesAsync));
    int done = 0;
    // Neither folder exists yet, so the write has to create both.
    const std::string dst = path("new/sub/a.bin");

    w(dst, std::make_shared<Bytes>(Bytes{'a', 'b'}), [&] { ++done; });

    EXPECT_EQ(test::read_file(dst), "ab");
    EXPECT_EQ(done, 0);  // never inside the call
    engine::MainQueue::shared().drain();
    EXPECT_EQ(done, 1);
    EXPECT_THAT(test::error_records(*console_), IsEmpty());
}

TEST_F(WriteBytesTest, AFailedWriteIsLoggedAndStillCompletes) {
    test::write_file(path("file"), "x");
    const std::string dst = path("file/a.bin");  // a file stands where the folder should be
    int done = 0;

    E_api::file_writeBytesAsync()(dst, std::make_shared<Bytes>(Bytes{1}), [&] {
        ++done;
        // Thrown after the count, so the test sees both that completion ran and that its exception
        // was caught and logged instead of leaving drain.
        throw std::runtime_error("complete failed");
    });
    engine::MainQueue::shared().drain();

    EXPECT_EQ(done, 1);
    const auto errors = test::error_records(*console_);
    // The failed write comes first and the failed callback second, since completion runs even when
    // nothing was written.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("E [writeBytesAsync]写入错误 " + dst + " "));
    EXPECT_EQ(errors[1], "E " + dst + " copy完成回调出错 std::runtime_error: complete failed");
    EXPECT_EQ(test::read_file(path("file")), "x");
}

}  // namespace
}  // namespace dlaunch
