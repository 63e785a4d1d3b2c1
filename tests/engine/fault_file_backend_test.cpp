/*
 * Checks a file backend that injects failures by making calls on it and comparing the error text,
 * the bytes on disk and the space budget that is left. A table of write kinds drives the tests
 * whose rule holds for every way of writing; separate tests cover renames, removals, syncs, the
 * call log and use from several threads. The fixture's backend keeps its switches and budget
 * between the steps of a test, so the order of those steps matters. Files are arranged and
 * inspected outside the backend where a step must not use up a fault or budget.
 */
#include "engine/testing/fault_file_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

// The span points into the caller's characters and owns nothing, so the text must outlive the call
// it is passed to.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One kind of write, aimed at `target`. Every kind but write_new finds "old!" there first.
struct WriteKind {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. `dir`
    // is joined to the file name as it is, so it must end with a separator for the result to equal
    // target().
    void (*run)(FileBackend& fs, const std::string& dir, std::string_view data);
    bool target_exists;
    const char* prefix;  // what stays in front of the written data
};

// The two write_new kinds start without a target because they refuse an existing file. Only append
// has a prefix: after writing "data" its file reads "old!data", while the others read "data".
const WriteKind kWriteKinds[] = {
    {"write",
     [](FileBackend& fs, const std::string& d, std::string_view s) {
         fs.write(d + "t.bin", bytes_of(s));
     },
     true, ""},
    {"write_new",
     [](FileBackend& fs, const std::string& d, std::string_view s) {
         fs.write_new(d + "t.bin", bytes_of(s));
     },
     false, ""},
    {"write_new_synced",
     [](FileBackend& fs, const std::string& d, std::string_view s) {
         fs.write_new_synced(d + "t.bin", bytes_of(s));
     },
     false, ""},
    {"append",
     [](FileBackend& fs, const std::string& d, std::string_view s) {
         fs.append(d + "t.bin", bytes_of(s));
     },
     true, "old!"},
    {"copy",
     [](FileBackend& fs, const std::string& d, std::string_view s) {
         // A copy takes its data from a file, so the source is written first, outside the backend.
         // Written through `fs`, it would use up the one-shot fault or the budget meant for the
         // copy.
         test::write_file(d + "src.bin", std::string(s));
         fs.copy(d + "src.bin", d + "t.bin");
     },
     true, ""},
};

class FaultFileBackendTest : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        // A new backend for each test, so no switch, budget or logged call passes from one test to
        // another.
        fs_ = std::make_shared<FaultFileBackend>();
    }
    std::string target() const { return path("t.bin"); }
    void arrange(const WriteKind& k) {
        // Clears what the previous kind left behind, without which the write_new kinds would fail
        // with "File exists". Removing a file that is not there is no error, so the first round
        // works too.
        std::filesystem::remove(target());
        if (k.target_exists) test::write_file(target(), "old!");
    }
    // The message of the failure of `k` writing `data`; "" when it did not fail.
    std::string failure_of(const WriteKind& k, std::string_view data) {
        // Only FileError becomes a message. Any other exception leaves the function and fails the
        // test.
        try {
            k.run(*fs_, dir(), data);
        } catch (const FileError& e) {
            return e.what();
        }
        return "";
    }

    std::shared_ptr<FaultFileBackend> fs_;
};

TEST_F(FaultFileBackendTest, NextWriteFailsOnceWithoutTouchingTheFile) {
    for (const WriteKind& k : kWriteKinds) {
        SCOPED_TRACE(k.name);
        arrange(k);
        fs_->fail_next_write();
        EXPECT_EQ(failure_of(k, "data"), "Failed to write '" + target() + "': Input/output error");
        EXPECT_EQ(test::file_exists(target()), k.target_exists);
        if (k.target_exists) {
            EXPECT_EQ(test::read_file(target()), "old!");
        }

        // The same call again, without arranging anew: the fault was spent on the first try. For
        // the write_new kinds this also needs the failed try to have left no file.
        EXPECT_EQ(failure_of(k, "data"), "");
        EXPECT_EQ(test::read_file(target()), std::string(k.prefix) + "data");
    }
}

TEST_F(FaultFileBackendTest, EveryWriteFailsUntilSwitchedOffWhileOtherCallsWork) {
    test::write_file(path("r.txt"), "readable");
    // Passing ENOSPC changes only the reported error; no budget is set. Each kind is tried twice
    // below to tell this lasting switch from the one-shot fault.
    fs_->fail_writes(true, ENOSPC);
    for (const WriteKind& k : kWriteKinds) {
        SCOPED_TRACE(k.name);
        arrange(k);
        EXPECT_THAT(failure_of(k, "x"), HasSubstr("No space left on device"));
        EXPECT_THAT(failure_of(k, "x"), HasSubstr("No space left on device"));
    }
    const std::vector<uint8_t> read = fs_->read(path("r.txt"));
    EXPECT_EQ(std::string(read.begin(), read.end()), "readable");
    fs_->rename(path("r.txt"), path("r2.txt"));
    fs_->create_dirs(path("d/e"));
    EXPECT_TRUE(fs_->is_dir(path("d/e")));

    fs_->fail_writes(false);
    fs_->write(target(), bytes_of("ok"));
    EXPECT_EQ(test::read_file(target()), "ok");
}

TEST_F(FaultFileBackendTest, FullDiskLeavesTheHalfThatFit) {
    for (const WriteKind& k : kWriteKinds) {
        SCOPED_TRACE(k.name);
        arrange(k);
        // Set anew for each kind, since the round before used it up. Of ten bytes the first four
        // land and the rest is refused, so append ends as "old!0123": bytes already in the file do
        // not count.
        fs_->set_space(4);
        EXPECT_EQ(failure_of(k, "0123456789"),
                  "Failed to write '" + target() + "': No space left on device");
        EXPECT_EQ(test::read_file(target()), std::string(k.prefix) + "0123");
        EXPECT_EQ(fs_->space_left(), 0u);
    }
}

TEST_F(FaultFileBackendTest, BudgetCountsExactFitsAndGivesBackRefusedWrites) {
    // The budget runs 10, then 5 after the first write. The write into a missing folder gets its 5
    // bytes back, the append takes exactly the 5 that are left, and an empty write needs none, so
    // it passes at 0.
    fs_->set_space(10);
    fs_->write(path("a"), bytes_of("01234"));
    EXPECT_THROW(fs_->write(path("no/such/b"), bytes_of("56789")), FileError);
    EXPECT_EQ(fs_->space_left(), 5u);
    fs_->append(path("a"), bytes_of("56789"));
    fs_->write(path("empty"), {});
    EXPECT_EQ(fs_->space_left(), 0u);
    EXPECT_EQ(test::read_file(path("a")), "0123456789");
    // A full disk still truncates: open succeeds, the first byte does not fit.
    EXPECT_THROW(fs_->write(path("a"), bytes_of("x")), FileError);
    EXPECT_EQ(test::read_file(path("a")), "");

    // nullopt lifts the limit, unlike 0, which means a full disk.
    fs_->set_space(std::nullopt);
    EXPECT_EQ(fs_->space_left(), std::nullopt);
    fs_->write(path("a"), bytes_of("unlimited"));
    EXPECT_EQ(test::read_file(path("a")), "unlimited");
}

TEST_F(FaultFileBackendTest, RenameFaultsLeaveBothNames) {
    test::write_file(path("from"), "new");
    test::write_file(path("to"), "old");
    fs_->fail_next_rename(EACCES);
    // A try block in place of EXPECT_THROW, since the message and the code are checked too.
    // ADD_FAILURE catches the case where nothing is thrown, which would otherwise pass unnoticed.
    try {
        fs_->rename(path("from"), path("to"));
        ADD_FAILURE() << "rename went through";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to rename '" + path("from") + "' to '" +
                                             path("to") + "': Permission denied");
        EXPECT_EQ(e.code(), EACCES);
    }
    EXPECT_EQ(test::read_file(path("from")), "new");
    EXPECT_EQ(test::read_file(path("to")), "old");

    fs_->fail_renames(true);
    EXPECT_THROW(fs_->rename(path("from"), path("to")), FileError);
    EXPECT_THROW(fs_->rename(path("from"), path("to")), FileError);
    // The rename switch is still on here, which shows that it does not reach writes.
    fs_->write(path("w"), bytes_of("writes still work"));

    fs_->reset();
    fs_->rename(path("from"), path("to"));
    EXPECT_EQ(test::read_file(path("to")), "new");
}

TEST_F(FaultFileBackendTest, RemoveFaultsKeepTheFileUntilSwitchedOff) {
    test::write_file(path("kept"), "bytes");
    fs_->fail_removes(true);
    // Two rounds, because the switch must outlast the first failure.
    for (int i = 0; i < 2; ++i) {
        try {
            fs_->remove_file(path("kept"));
            ADD_FAILURE() << "remove went through";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to delete '" + path("kept") + "': Operation not permitted");
        }
    }
    // Only removal fails: the file is still read and written.
    fs_->append(path("kept"), bytes_of("!"));
    EXPECT_EQ(test::read_file(path("kept")), "bytes!");
    fs_->fail_removes(false);
    fs_->remove_file(path("kept"));
    EXPECT_FALSE(test::file_exists(path("kept")));
}

TEST_F(FaultFileBackendTest, ASyncFaultFailsOneSyncAfterTheBytesAreWritten) {
    fs_->fail_next_sync();
    try {
        fs_->write_new_synced(target(), bytes_of("data"));
        ADD_FAILURE() << "the sync went through";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to sync '" + target() + "': Input/output error");
    }
    // A failed sync takes nothing back: the file exists with all its bytes although the caller got
    // an error.
    EXPECT_EQ(test::read_file(target()), "data");
    fs_->sync_dir(dir());

    fs_->fail_next_sync(ENOSPC);
    // The folder is missing, so the write fails before there is anything to sync.
    EXPECT_THROW(fs_->write_new_synced(path("no/such/f"), bytes_of("x")), FileError);
    try {
        fs_->sync_dir(dir());
        ADD_FAILURE() << "the folder sync went through";
    } catch (const FileError& e) {
        // The failed write above left the fault armed for this one.
        EXPECT_EQ(std::string(e.what()),
                  "Failed to sync folder '" + dir() + "': No space left on device");
    }
    // The folder sync above spent the fault, so both kinds of sync work again.
    fs_->sync_dir(dir());
    fs_->write_new_synced(path("s2"), bytes_of("y"));
}

TEST_F(FaultFileBackendTest, RecordsTheCallsThatChangeOrSyncFilesWithTheirThread) {
    fs_->write_new_synced(path("a.tmp"), bytes_of("a"));
    fs_->rename(path("a.tmp"), path("a"));
    fs_->fail_next_rename();
    EXPECT_THROW(fs_->rename(path("a"), path("b")), FileError);
    // Joined at once, so the call is in the log, and last in it, before the log is read.
    std::thread([&] { fs_->sync_dir(dir()); }).join();
    (void)fs_->read(path("a"));
    (void)fs_->is_file(path("a"));

    const std::vector<FaultFileBackend::Call> calls = fs_->calls();
    // Four entries: the synced write, the two renames and the folder sync. The read and the
    // is_file query are not recorded. ASSERT guards the indexing that follows.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, "write_new_synced");
    EXPECT_EQ(calls[0].path, path("a.tmp"));
    EXPECT_EQ(calls[1].op, "rename");
    EXPECT_EQ(calls[1].to, path("a"));
    EXPECT_EQ(calls[2].op, "rename");  // failed ones too
    EXPECT_EQ(calls[3].op, "sync_dir");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_NE(calls[3].thread, std::this_thread::get_id());
    fs_->clear_calls();
    EXPECT_TRUE(fs_->calls().empty());
}

TEST_F(FaultFileBackendTest, ResetClearsEverySwitch) {
    fs_->fail_next_write();
    fs_->fail_writes(true);
    fs_->set_space(0);
    fs_->fail_next_rename();
    fs_->fail_removes(true);
    fs_->fail_next_sync();
    // Every switch set above would break one of the calls below: the sync, the write, the rename
    // or the removal. The budget of 0 would stop the three-byte write as well.
    fs_->reset();
    fs_->sync_dir(dir());
    fs_->write(path("a"), bytes_of("abc"));
    fs_->rename(path("a"), path("b"));
    EXPECT_EQ(test::read_file(path("b")), "abc");
    fs_->remove_file(path("b"));
}

TEST_F(FaultFileBackendTest, ForwardsToTheWrappedBackend) {
    auto inner = std::make_shared<FaultFileBackend>();
    inner->fail_writes(true, EROFS);
    // The outer backend has no fault of its own, so an error from it can only come from the one it
    // wraps.
    FaultFileBackend outer(inner);
    EXPECT_THROW(outer.write(path("a"), bytes_of("x")), FileError);
    EXPECT_FALSE(test::file_exists(path("a")));
}

TEST_F(FaultFileBackendTest, ConcurrentWritersShareOneBudgetAndOneShotFault) {
    constexpr int kThreads = 8, kWrites = 50, kSize = 100;
    // 8 * 50 * 100 / 2 + 37 = 20037 bytes, about half of the 40000 the threads try to write, so
    // the space must run out. The odd 37 leaves room for part of a file: 200 whole files and one
    // of 37 bytes.
    constexpr uint64_t kBudget = kThreads * kWrites * kSize / 2 + 37;
    fs_->set_space(kBudget);
    fs_->fail_next_write();
    std::atomic<int> injected{0};
    std::vector<std::thread> threads;
    const std::string data(kSize, 'z');
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while threads run. The rest is
        // shared by reference, which holds because all threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                try {
                    // Each write gets its own name, such as "3_17", so none overwrites another and
                    // the file sizes add up to the bytes granted.
                    fs_->write(path(std::to_string(t) + "_" + std::to_string(i)), bytes_of(data));
                } catch (const FileError& e) {
                    // EIO marks the one-shot fault, while refusals for lack of space carry ENOSPC
                    // and are not counted. Catching inside the thread is required: an exception
                    // that left it would end the process.
                    if (e.code() == EIO) ++injected;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();

    uint64_t on_disk = 0;
    // app.log shares the test folder but is not written by these threads, so it must stay out of
    // the sum.
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        if (e.path().filename() != "app.log") on_disk += e.file_size();
    EXPECT_EQ(on_disk, kBudget);
    EXPECT_EQ(injected.load(), 1);
    EXPECT_EQ(fs_->space_left(), 0u);
}

}  // namespace
}  // namespace dlaunch::engine
