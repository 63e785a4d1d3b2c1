// Whole boots over storage that fails at start-up: a log the game cannot keep must not keep the
// game from starting.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/e2e.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;

using Storage = E2e;

TEST_F(Storage, AnUnwritableLogFolderStillBootsTheGame) {
    // The user folder, where the logs go, is a kernel folder that takes no new file even from
    // root; the rest of the data folder is writable.
    const std::string read_only = "/sys/kernel";
    const std::string probe = read_only + "/dlaunch-test-probe-" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (!std::filesystem::is_directory(read_only) || fd >= 0)
        GTEST_SKIP() << "no folder here that refuses new files";
    std::filesystem::create_directories(path("data"));
    std::filesystem::create_directory_symlink(read_only, path("data/_user"));

    const test::Run r = boot();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_THAT(r.err, HasSubstr(kPictureArrived));
    EXPECT_EQ(count_of(r.err,
                       "[log] the log file cannot be written, records go to the console "
                       "only: dlaunch::engine::FileError: Failed to open '" +
                           path("data/_user/app.log") + "'"),
              1u);
}

}  // namespace
}  // namespace dlaunch::test
