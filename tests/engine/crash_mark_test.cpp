// The crash marks of the fatal signals, each case in a process of its own (a death test's child),
// so that the handler installed before ours is the one the case sets up.
#include "engine/crash_mark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/files.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

class CrashMarkTest : public test::TestEnv {
  protected:
    std::string file() const { return path("crash_mark"); }
};

// Ended some other way than exit status 0: killed by the signal, or (under a sanitizer, whose
// handler runs before ours) its own exit after its report.
bool ended_by_failure(int status) {
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What the mark file held while the earlier handler ran, read with async-signal-safe calls.
char g_seen[256];
ssize_t g_seen_size = -1;
std::string g_file;

void earlier_handler(int) {
    const int fd = ::open(g_file.c_str(), O_RDONLY);
    g_seen_size = fd < 0 ? -1 : ::read(fd, g_seen, sizeof g_seen);
    if (fd >= 0) ::close(fd);
}

void earlier_siginfo_handler(int sig, siginfo_t*, void*) {
    earlier_handler(sig);
}

TEST_F(CrashMarkTest, TheMarkIsWrittenBeforeTheEarlierHandlerAndTakenBackWhenItReturns) {
    enum class Earlier { handler, siginfo, ignored };
    struct Row {
        const char* name;
        int sig;
        Earlier earlier;
        bool mark_stays;
    } const rows[] = {
        {"SIGSEGV to a handler", SIGSEGV, Earlier::handler, false},
        {"SIGBUS to a siginfo handler", SIGBUS, Earlier::siginfo, false},
        {"SIGFPE to a handler", SIGFPE, Earlier::handler, false},
        {"SIGILL to a siginfo handler", SIGILL, Earlier::siginfo, false},
        {"SIGFPE sent while ignored", SIGFPE, Earlier::ignored, false},
        // abort() ends the process once the handler returns, whatever it did.
        {"SIGABRT to a handler", SIGABRT, Earlier::handler, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_file = file();
        EXPECT_EXIT(
            {
                struct sigaction sa = {};
                sigemptyset(&sa.sa_mask);
                if (row.earlier == Earlier::siginfo) {
                    sa.sa_sigaction = earlier_siginfo_handler;
                    sa.sa_flags = SA_SIGINFO;
                } else {
                    sa.sa_handler = row.earlier == Earlier::ignored ? SIG_IGN : earlier_handler;
                }
                sigaction(row.sig, &sa, nullptr);
                crash_mark::arm(g_file, "start 7");
                raise(row.sig);
                // Back here: the process went on.
                const std::string mark = crash_mark::mark_of("start 7", row.sig);
                const bool seen_ok =
                    row.earlier == Earlier::ignored ||
                    (g_seen_size >= 0 &&
                     std::string(g_seen, static_cast<size_t>(g_seen_size)) == mark);
                const std::string left = crash_mark::read(g_file);
                const bool left_ok = left == (row.mark_stays ? mark : "");
                std::_Exit(seen_ok && left_ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(CrashMarkTest, WithoutAnEarlierHandlerTheSignalEndsTheProcessAndTheMarkStays) {
    for (const int sig : {SIGSEGV, SIGABRT, SIGFPE}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                signal(sig, SIG_DFL);
                crash_mark::arm(file(), "start 8");
                raise(sig);
                std::_Exit(0);
            },
            ended_by_failure, "");
        EXPECT_EQ(crash_mark::read(file()), crash_mark::mark_of("start 8", sig));
    }
}

void aborting_handler(int) {
    std::abort();
}

TEST_F(CrashMarkTest, AnEarlierHandlerThatAbortsLeavesTheMarkOfTheFirstSignal) {
    // A crash reporter (or a sanitizer) that ends its report by abort().
    EXPECT_EXIT(
        {
            signal(SIGSEGV, aborting_handler);
            crash_mark::arm(file(), "reported");
            raise(SIGSEGV);
            std::_Exit(0);
        },
        ended_by_failure, "");
    EXPECT_EQ(crash_mark::read(file()), crash_mark::mark_of("reported", SIGSEGV));
}

// Deeper than any stack; not a tail call, so it cannot become a loop.
volatile int g_depth_limit = 1 << 30;
int overflow(int depth) {
    if (depth > g_depth_limit) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return overflow(depth + 1) + frame[0];
}

TEST_F(CrashMarkTest, AStackOverflowIsMarkedFromTheAlternateStack) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's own handling of a fault hangs on an exhausted stack";
#endif
#endif
    EXPECT_EXIT(
        {
            crash_mark::arm(file(), "deep");
            std::_Exit(overflow(0));
        },
        ended_by_failure, "");
    EXPECT_EQ(crash_mark::read(file()), crash_mark::mark_of("deep", SIGSEGV));
}

TEST_F(CrashMarkTest, ArmingEmptiesTheFileAndAFileThatCannotBeOpenedIsNamed) {
    test::write_file(file(), "an older mark signal 11\n");
    crash_mark::arm(file(), "start 9");
    EXPECT_EQ(crash_mark::read(file()), "");
    EXPECT_EQ(crash_mark::read(path("missing")), "");
    const std::string bad = path("no/such/folder/crash_mark");
    try {
        crash_mark::arm(bad, "x");
        ADD_FAILURE() << "armed";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace dlaunch::engine
