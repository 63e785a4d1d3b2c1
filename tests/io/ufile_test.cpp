/*
 * Runs the basic file calls of Ufile on real files in the test's own folder and checks the outcome
 * by reading the disk directly. Writes, moves and copies must replace the whole destination, and
 * failures must surface as engine::FileError with the old files intact. Ufile reaches the disk
 * through the backend set by engine::set_files, which one test swaps for a backend with injected
 * faults to force a move between file systems. The remaining tests pin down the folder helpers,
 * whose return values tell what was already there.
 */
#include "io/ufile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/testing/fault_file_backend.h"
#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class UfileTest : public test::TestEnv {};

TEST_F(UfileTest, MoveAndCopyReplaceTheDestination) {
    test::write_file(path("a"), "from a");
    test::write_file(path("b"), "old b");
    Ufile::Move(path("a"), path("b"));
    EXPECT_EQ(test::read_file(path("b")), "from a");
    EXPECT_FALSE(test::file_exists(path("a")));

    // Longer than the six bytes that replace it, so a copy that failed to cut the old file short
    // would leave a visible tail.
    test::write_file(path("c"), "older and longer c");
    Ufile::Copy(path("b"), path("c"));
    EXPECT_EQ(test::read_file(path("c")), "from a");
    EXPECT_EQ(test::read_file(path("b")), "from a");

    EXPECT_THROW(Ufile::Move(path("missing"), path("c")), engine::FileError);
    EXPECT_EQ(test::read_file(path("c")), "from a");  // a failed move keeps the destination
    EXPECT_THROW(Ufile::Copy(path("missing"), path("d")), engine::FileError);
}

TEST_F(UfileTest, MoveAcrossFileSystemsCopiesRenamesIntoPlaceAndDeletesTheSource) {
    auto faults = std::make_shared<engine::FaultFileBackend>();
    engine::set_files(faults);
    test::write_file(path("a"), "from a");
    test::write_file(path("b"), "old b");
    // EXDEV is the error rename gives between two file systems, so this sends Move down its
    // copying path without needing a second disk. Just the next rename fails; the later one that
    // puts the finished copy in place goes through.
    faults->fail_next_rename(EXDEV);
    Ufile::Move(path("a"), path("b"));
    EXPECT_EQ(test::read_file(path("b")), "from a");
    // Listing the whole folder shows at once that the source is gone and that no temporary copy
    // stayed behind.
    EXPECT_THAT(test::list_dir(dir()), ElementsAre("b"));

    // A disk that fills halfway through the copy leaves both files as they were, and no
    // temporary file.
    test::write_file(path("c"), "from c");
    faults->fail_next_rename(EXDEV);
    // "from c" is six bytes, so with room for two the copy breaks off partway, before anything is
    // renamed over b.
    faults->set_space(2);
    EXPECT_THROW(Ufile::Move(path("c"), path("b")), engine::FileError);
    EXPECT_EQ(test::read_file(path("b")), "from a");
    EXPECT_EQ(test::read_file(path("c")), "from c");
    EXPECT_THAT(test::list_dir(dir()), ElementsAre("b", "c"));
    engine::set_files(nullptr);
}

// The same through the real file system, when this machine has a tmpfs to cross to.
TEST_F(UfileTest, MoveToATmpfsWorks) {
    struct stat here {
    }, shm{};
    // Different st_dev values mean different file systems, where a plain rename cannot work. On a
    // shared device the move would succeed without the copying path and prove nothing, so the test
    // is skipped instead of passing.
    if (::stat(dir().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/shm on another file system";
    // The name comes from a hash of this test's folder, which keeps runs with different folders
    // from meeting in the shared directory.
    const std::string there = "/dev/shm/" + Eutil::md5_p(dir(), 8) + "-moved";
    test::write_file(path("a"), "from a");
    Ufile::Move(path("a"), there);
    // The target lies outside the test folder, so it is read and removed here by hand before the
    // checks.
    const std::string moved = test::read_file(there);
    std::filesystem::remove(there);
    EXPECT_EQ(moved, "from a");
    EXPECT_FALSE(test::file_exists(path("a")));
}

TEST_F(UfileTest, DelToleratesAMissingFileDeleteDoesNot) {
    test::write_file(path("f"), "x");
    fs::create_directory(path("folder"));
    EXPECT_TRUE(Ufile::Exists(path("f")));
    // Exists answers for files; a folder of that name counts as absent.
    EXPECT_FALSE(Ufile::Exists(path("folder")));
    EXPECT_FALSE(Ufile::Exists(path("missing")));

    Ufile::del(path("f"));
    EXPECT_FALSE(test::file_exists(path("f")));
    EXPECT_NO_THROW(Ufile::del(path("f")));
    // Written as try and catch because the message is checked too: it must name the path in
    // quotes. ADD_FAILURE covers the case where nothing is thrown.
    try {
        Ufile::Delete(path("f"));
        ADD_FAILURE() << "Delete of a missing file went through";
    } catch (const engine::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'" + path("f") + "'"));
    }
}

TEST_F(UfileTest, TextAndBytesWithoutByteOrderMark) {
    // 18 bytes in UTF-8, replaced by a text of 12, so leftovers of the old text would show.
    Ufile::WriteAllText(path("t.txt"), "长长的旧文本");
    Ufile::WriteAllText(path("t.txt"), "网络错误");
    Ufile::AppendAllText(path("t.txt"), "，重试");
    Ufile::AppendAllText(path("new.txt"), "a");
    // The raw bytes are compared, so a byte order mark at the start or at the seam of the append
    // would fail here.
    EXPECT_EQ(test::read_file(path("t.txt")), "网络错误，重试");
    EXPECT_EQ(test::read_file(path("new.txt")), "a");

    // 0 and 255 would expose code that stops at a zero byte or treats the content as text.
    const Bytes b{0, 1, 2, 255};
    Ufile::WriteAllBytes(path("b.bin"), b);
    EXPECT_EQ(Ufile::ReadAllBytes(path("b.bin")), b);
    EXPECT_THROW(Ufile::WriteAllBytes(path("no/b.bin"), b), engine::FileError);
    EXPECT_THROW(Ufile::ReadAllBytes(path("missing")), engine::FileError);
}

TEST_F(UfileTest, TryCreatDirectoryTellsWhetherItCreated) {
    EXPECT_TRUE(Ufile::tryCreatDirectory(path("x/y/z")));
    EXPECT_TRUE(fs::is_directory(path("x/y/z")));
    EXPECT_FALSE(Ufile::tryCreatDirectory(path("x/y/z")));
    // A trailing "/" names the same folder, so nothing is created and the answer stays false.
    EXPECT_FALSE(Ufile::tryCreatDirectory(path("x/y/")));
}

TEST_F(UfileTest, DirPath) {
    test::write_file(path("have/f.bin"), "f");
    // A file in place: true, and nothing else happens.
    EXPECT_TRUE(Ufile::dir_path(path("have/f.bin")));
    EXPECT_THAT(test::list_dir(path("have")), ElementsAre("f.bin"));

    // Missing folders: created, false; again false.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The result tells whether the file exists, not whether a folder was made. That is why the
        // second round, with p/q in place, still gives false.
        EXPECT_FALSE(Ufile::dir_path(path("p/q/r.bin")));
        EXPECT_TRUE(fs::is_directory(path("p/q")));
        EXPECT_FALSE(fs::exists(path("p/q/r.bin")));
    }

    try {
        Ufile::dir_path("bare.bin");
        ADD_FAILURE() << "a bare name has no folder to create";
    } catch (const engine::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'bare.bin'"));
    }
}

TEST_F(UfileTest, DirNewLeavesAnEmptyFolder) {
    test::write_file(path("d/a.txt"), "a");
    test::write_file(path("d/sub/b.txt"), "b");
    Ufile::dir_new(path("d"));
    EXPECT_TRUE(fs::is_directory(path("d")));
    EXPECT_TRUE(test::list_dir(path("d")).empty());

    // A folder that did not exist is simply created, and the trailing "/" is accepted.
    Ufile::dir_new(path("fresh/"));
    EXPECT_TRUE(fs::is_directory(path("fresh")));
}

}  // namespace
}  // namespace dlaunch
