/*
 * Drives Ufile's asynchronous writes and copies and checks how many run at once, in which order
 * waiting ones start, what is logged and what is left on disk. An operation that finds a place
 * starts inside the call, but its end is handled only when the main queue is drained. The tests
 * therefore start operations, drain once by hand or through a waiting helper, and then compare
 * callbacks, log lines and files. The running count, copy_async_complete and the E_ini settings
 * are static state shared by all of this, which the tests set directly. The Android test makes the
 * same calls against packaged assets, where reading needs frames to pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frame_loop.h"
#include "engine/testing/fault_file_backend.h"
#include "io/queue_env.h"
#include "io/ufile.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Makes a new shared buffer per call, so an operation that is still waiting can keep its bytes
// after the caller's string is gone.
BytesRef bytes_of(const std::string& s) {
    return std::make_shared<Bytes>(s.begin(), s.end());
}

class CopyQueueTest : public test::QueueEnv {};

TEST_F(CopyQueueTest, ThreeRunAtOnceTheRestWaitInOrderAndOneAllDoneCall) {
    // Level 2 turns on the start and success records compared below; at level 1 they are not
    // written.
    E_ini::log = 2;
    std::vector<std::string> events;
    int all_done = 0;
    Ufile::copy_async_complete = [&] { ++all_done; };
    test::write_file(path("src.txt"), "copied");

    // Five operations in one frame; the fourth is a copy, so writes and copies share one line.
    for (int i = 0; i < 5; ++i) {
        const std::string dst = path("out/" + std::to_string(i));
        // i is captured by value because the callback runs after the loop has moved on. The count
        // it notes shows whether the ending operation still holds its place when its callback
        // runs.
        const Action complete = [&events, i] {
            events.push_back("done " + std::to_string(i) + " running " +
                             std::to_string(Ufile::num_copy_async()));
        };
        if (i == 3)
            Ufile::copyAsync(path("src.txt"), dst, complete);
        else
            Ufile::writeBytesAsync(dst, bytes_of("w" + std::to_string(i)), complete);
    }
    // Operations 0 to 2 hold the places; 3 and 4 wait.
    EXPECT_EQ(Ufile::num_copy_async(), 3);
    // The number at the end of a write's start record is its byte count: "w0" has 2 bytes.
    const std::vector<std::string> starts_at_once = {
        "[__copy_b]开始写入文件 " + path("out/0") + " 2",
        "[__copy_b]开始写入文件 " + path("out/1") + " 2",
        "[__copy_b]开始写入文件 " + path("out/2") + " 2",
    };
    EXPECT_EQ(infos(), starts_at_once);
    EXPECT_THAT(events, IsEmpty());  // ends only come through the main queue

    // Each end starts the oldest waiting operation; the running count is back up by the time
    // the next end is handled.
    engine::MainQueue::shared().drain();
    // An operation gives up its place before its callback and the next one starts after it. So 3
    // running becomes 2 for "done 0", operation 3 brings it back to 3, and "done 1" sees 2 again.
    EXPECT_THAT(events, ElementsAre("done 0 running 2", "done 1 running 2", "done 2 running 2"));
    // Operations 3 and 4 started during this drain, but their ends are left for the next one, so
    // the queue is not idle yet.
    EXPECT_EQ(all_done, 0);
    std::vector<std::string> started = infos();
    // Drops the three start records already checked, leaving those of the drain: each success is
    // followed by the start it made room for, until nothing waits.
    started.erase(started.begin(), started.begin() + 3);
    EXPECT_THAT(started,
                ElementsAre(HasSubstr("写入成功 " + path("out/0")),
                            "[__copy]开始复制文件 " + path("src.txt") + " -> " + path("out/3"),
                            HasSubstr("写入成功 " + path("out/1")),
                            "[__copy_b]开始写入文件 " + path("out/4") + " 2",
                            HasSubstr("写入成功 " + path("out/2"))));

    engine::MainQueue::shared().drain();
    // With nobody left to start, the count now falls: 1 after operation 3 and 0 after operation 4,
    // which is when the all-done call comes.
    EXPECT_THAT(events, ElementsAre("done 0 running 2", "done 1 running 2", "done 2 running 2",
                                    "done 3 running 1", "done 4 running 0"));
    EXPECT_EQ(all_done, 1);
    // The all-done callback is cleared once it has run, so a later batch has to set its own.
    EXPECT_FALSE(Ufile::copy_async_complete);
    EXPECT_THAT(test::list_dir(path("out")), ElementsAre("0", "1", "2", "3", "4"));
    EXPECT_EQ(test::read_file(path("out/3")), "copied");
    EXPECT_EQ(test::read_file(path("out/4")), "w4");
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(CopyQueueTest, WorkerThreadsRunAtMostThreeAndEveryOperationEndsOnce) {
    // One worker more than the limit, so it is the queue and not the size of the pool that keeps
    // the count at three.
    engine::WorkerPool::set_workers(4);
    constexpr int kOps = 30;
    for (int i = 0; i < 5; ++i)
        test::write_file(path("src/" + std::to_string(i)), "s" + std::to_string(i));
    std::vector<int> ended(kOps, 0);
    int most_running = 0, all_done = 0;
    Ufile::copy_async_complete = [&] { ++all_done; };
    for (int i = 0; i < kOps; ++i) {
        const Action complete = [&, i] {
            ++ended[i];
            most_running = std::max(most_running, Ufile::num_copy_async());
        };
        // Thirty operations share ten targets, three on each. For target 4 these are 4, 14 and 24;
        // the remainders by 3 are 1, 2 and 0, so every target gets two writes and one copy.
        const std::string dst = path("out/" + std::to_string(i % 10) + "/f");
        if (i % 3 == 0)
            Ufile::copyAsync(path("src/" + std::to_string(i % 5)), dst, complete);
        else
            Ufile::writeBytesAsync(dst, bytes_of(std::string(1000, 'a' + i % 26)), complete);
        most_running = std::max(most_running, Ufile::num_copy_async());
    }
    // Ends are handled only from here on, after all thirty were queued, so the all-done call
    // cannot come in the middle of the loop.
    ASSERT_TRUE(drain_until([&] { return all_done > 0; }));
    EXPECT_EQ(all_done, 1);
    EXPECT_EQ(Ufile::num_copy_async(), 0);
    EXPECT_LE(most_running, 3);
    EXPECT_THAT(ended, ElementsAreArray(std::vector<int>(kOps, 1)));
    // Same-target operations are not ordered, but each left one whole file and no temporary.
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        EXPECT_THAT(test::list_dir(path("out/" + std::to_string(t))), ElementsAre("f"));
        const std::string got = test::read_file(path("out/" + std::to_string(t) + "/f"));
        // The length tells who wrote last: a write leaves 1000 bytes, a copy the 2 bytes of a
        // source such as "s3".
        EXPECT_TRUE(got.size() == 1000 || (got.size() == 2 && got[0] == 's')) << got;
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(CopyQueueTest, ATargetIsReplacedWholeWhileWritesRace) {
    // As many workers as places, so three writes to the one target can truly overlap.
    engine::WorkerPool::set_workers(3);
    const std::string target = path("cache/big.bin");
    // The two contents differ in letter and by 17 bytes in length, so a cut-off or mixed file
    // equals neither.
    const std::string a(1 << 20, 'a'), b((1 << 20) + 17, 'b');
    test::write_file(target, "old");
    int ended = 0;
    for (int i = 0; i < 12; ++i)
        Ufile::writeBytesAsync(target, bytes_of(i % 2 ? b : a), [&] { ++ended; });

    // Whenever we look, the final name holds the old file or one whole new one.
    int looks = 0;
    ASSERT_TRUE(drain_until([&] {
        // Read between drains while workers may be in the middle of a write. Writing straight into
        // the target would show up here as a partial size.
        const std::string now = test::read_file(target);
        ++looks;
        EXPECT_TRUE(now == "old" || now == a || now == b) << "size " << now.size();
        return ended == 12;
    }));
    EXPECT_GT(looks, 0);
    EXPECT_THAT(test::list_dir(path("cache")), ElementsAre("big.bin"));
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(CopyQueueTest, AFailedOperationIsLoggedLeavesNoHalfFileAndTheQueueGoesOn) {
    // Replaces the file backend behind the engine's file calls. The test keeps its own pointer so
    // that it can arm a fault just before one operation and disarm it afterwards.
    auto faults = std::make_shared<engine::FaultFileBackend>();
    engine::set_files(faults);
    test::write_file(path("src.txt"), std::string(100, 's'));
    const std::string dst = path("cache/a.bin");
    // One failing operation per row. src is null for writes, and had_old puts a file at the target
    // first, which must survive the failure. The error is matched as a part of the record, so the
    // rename row can leave out the name that the file was to be renamed from.
    const struct Row {
        const char* what;
        std::function<void(engine::FaultFileBackend&)> arm;
        bool copy;
        const char* src;
        bool had_old;
        std::string error;  // the record after "E <op> <dst> "
    } rows[] = {
        {"write, full disk", [](auto& f) { f.set_space(10); }, false, nullptr, false,
         "dlaunch::engine::FileError: Failed to write '" + dst + "': No space left on device"},
        {"write, failed rename", [](auto& f) { f.fail_next_rename(); }, false, nullptr, true,
         "' to '" + dst + "': Input/output error"},
        {"copy, missing source", [](auto&) {}, true, "missing.txt", false, "文件不存在"},
        {"copy, full disk", [](auto& f) { f.set_space(10); }, true, "src.txt", true,
         "Failed to write '" + dst + "': No space left on device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the last row's fault before the set-up below writes files of its own. The console
        // lines are emptied too, so errors() holds this row's record alone.
        faults->reset();
        console_->lines.clear();
        std::filesystem::remove_all(path("cache"));
        if (row.had_old) test::write_file(dst, "old");

        std::vector<std::string> ended;
        int all_done = 0;
        Ufile::copy_async_complete = [&] { ++all_done; };
        // With an inline pool the failing file work happens inside this call.
        row.arm(*faults);
        // The callback gets no result, so "failed" is just this test's label. Its arrival shows
        // that the callback also runs after a failure.
        if (row.copy)
            Ufile::copyAsync(path(row.src), dst, [&] { ended.push_back("failed"); });
        else
            Ufile::writeBytesAsync(dst, bytes_of(std::string(100, 'n')),
                                   [&] { ended.push_back("failed"); });
        // The fault has done its work by now; without this reset the three good writes could fail
        // as well.
        faults->reset();
        for (int i = 0; i < 3; ++i)
            Ufile::writeBytesAsync(path("cache/ok" + std::to_string(i)), bytes_of("ok"),
                                   [&ended, i] { ended.push_back("ok" + std::to_string(i)); });
        // The failed operation keeps its place until its end is drained, so it counts along with
        // ok0 and ok1.
        EXPECT_EQ(Ufile::num_copy_async(), 3);  // the third ok waits for a place
        ASSERT_TRUE(drain_until([&] { return all_done > 0; }));

        EXPECT_THAT(ended, ElementsAre("failed", "ok0", "ok1", "ok2"));
        const std::string op = row.copy ? "E [copyAsync]拷贝错误 " : "E [writeBytesAsync]写入错误 ";
        ASSERT_THAT(errors(), ElementsAre(StartsWith(op + dst + " ")));
        EXPECT_THAT(errors()[0], HasSubstr(row.error));
        std::vector<std::string> expected = {"ok0", "ok1", "ok2"};
        if (row.had_old) {
            EXPECT_EQ(test::read_file(dst), "old");
            // Put in front because the listing is compared in name order, and "a.bin" sorts before
            // "ok0".
            expected.insert(expected.begin(), "a.bin");
        }
        EXPECT_EQ(test::list_dir(path("cache")), expected);  // no temporary left either
    }
}

TEST_F(CopyQueueTest, CallbackFailuresAreLoggedAndTheQueueGoesOn) {
    // Set while idle: nothing calls it until an operation ends.
    int all_done = 0;
    Ufile::copy_async_complete = [&] { ++all_done; };
    // Draining an idle queue must not count as a finished batch.
    engine::MainQueue::shared().drain();
    EXPECT_EQ(all_done, 0);

    std::vector<std::string> ended;
    const std::string first = path("a/1");
    // Notes its run before it throws, so the list shows that the callback was reached and the
    // error record shows that the exception was caught.
    Ufile::writeBytesAsync(first, bytes_of("1"), [&] {
        ended.push_back("1");
        throw std::runtime_error("complete failed");
    });
    // With "1" these fill the three places and "4" waits. It can start only if the throwing
    // callback did not stop the handling of that end.
    for (const char* n : {"2", "3", "4"})
        Ufile::writeBytesAsync(path(std::string("a/") + n), bytes_of(n),
                               [&ended, n] { ended.push_back(n); });
    ASSERT_TRUE(drain_until([&] { return all_done > 0; }));
    EXPECT_THAT(ended, ElementsAre("1", "2", "3", "4"));  // "4" waited and still started
    EXPECT_EQ(all_done, 1);
    EXPECT_THAT(errors(), ElementsAre("E " + first +
                                      " copy完成回调出错 std::runtime_error: complete failed"));

    // An all-done call that throws, after setting a new one: logged, and still cleared.
    console_->lines.clear();
    Ufile::copy_async_complete = [&] {
        Ufile::copy_async_complete = [&] { ++all_done; };
        throw std::runtime_error("all done failed");
    };
    // The callback argument is optional. As the sole operation, its end leaves the queue idle, so
    // one drain is enough to reach the all-done call.
    Ufile::writeBytesAsync(path("a/5"), bytes_of("5"));
    engine::MainQueue::shared().drain();
    EXPECT_THAT(errors(),
                ElementsAre("E " + path("a/5") +
                            " copy_async_complete回调出错 std::runtime_error: all done failed"));
    // The replacement set inside the call is cleared with it: a callback set from within the
    // all-done call does not last.
    EXPECT_FALSE(Ufile::copy_async_complete);
    EXPECT_EQ(Ufile::num_copy_async(), 0);
}

TEST_F(CopyQueueTest, LogLevelDecidesStartAndSuccessRecords) {
    test::write_file(path("src"), "abc");
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        E_ini::log = level;
        console_->lines.clear();
        Ufile::writeBytesAsync(path("w"), bytes_of("abc"));
        Ufile::copyAsync(path("src"), path("c"));
        // A single drain is enough, because the inline pool has finished both operations within
        // the calls above.
        engine::MainQueue::shared().drain();
        if (level == 1) {
            EXPECT_THAT(infos(), IsEmpty());
            continue;
        }
        // Both starts come before either success, since the ends waited for the drain.
        EXPECT_THAT(infos(),
                    ElementsAre("[__copy_b]开始写入文件 " + path("w") + " 3",
                                "[__copy]开始复制文件 " + path("src") + " -> " + path("c"),
                                "[writeBytesAsync]写入成功 " + path("w") + " 3",
                                "[copyAsync]拷贝成功 " + path("src") + " => " + path("c")));
    }
}

class AndroidCopyTest : public test::AndroidEnv {};

TEST_F(AndroidCopyTest, CopiesReadThePackageAndAllStartAtOnce) {
    // Package members lie under "assets/", and rootSource plus the rest of the name reaches them:
    // src + "a.txt" reads "assets/a.txt".
    start({{"assets/a.txt", "packaged a"},
           {"assets/sub/b.bin", std::string(5000, 'b')},
           {"assets/empty", ""}});
    E_ini::log = 2;
    engine::WorkerPool::set_workers(2);
    const std::string src = E_ini::rootSource;
    test::write_file(path("plain.txt"), "plain");
    const struct Row {
        std::string src;
        std::string dst;
    } rows[] = {
        {src + "a.txt", E_ini::rootData + "a.txt"},
        {src + "sub/b.bin", E_ini::rootData + "x/y/b.bin"},
        {src + "none", E_ini::rootData + "none"},
        {src + "empty", E_ini::rootData + "empty"},
        {path("plain.txt"), E_ini::rootData + "plain.txt"},  // a plain path is read as a file
    };
    std::vector<std::string> ended;
    int all_done = 0;
    Ufile::copy_async_complete = [&] { ++all_done; };
    // Holding row by reference is sound because it names an element of rows, which outlives the
    // frames below.
    for (const Row& row : rows)
        Ufile::copyAsync(row.src, row.dst, [&ended, &row] { ended.push_back(row.dst); });
    // Five copies running at once is above the limit of three that holds off Android.
    EXPECT_EQ(Ufile::num_copy_async(), 5);  // none waits for a place
    // Meanwhile a public write has to wait.
    Ufile::writeBytesAsync(E_ini::rootData + "w", bytes_of("w"), [&] { ended.push_back("w"); });
    // The write is not counted, so it is still waiting for a place.
    EXPECT_EQ(Ufile::num_copy_async(), 5);

    ASSERT_TRUE(frames_until([&] { return all_done > 0; }));
    // Five copies and the write. The two copies that found nothing call back as well; only the
    // number is checked, as the order may vary.
    EXPECT_EQ(ended.size(), 6u);
    EXPECT_EQ(Ufile::num_copy_async(), 0);
    EXPECT_EQ(test::read_file(rows[0].dst), "packaged a");
    EXPECT_EQ(test::read_file(rows[1].dst), std::string(5000, 'b'));
    EXPECT_FALSE(test::file_exists(rows[2].dst));
    EXPECT_FALSE(test::file_exists(rows[3].dst));  // a zero-byte asset counts as missing
    EXPECT_EQ(test::read_file(rows[4].dst), "plain");
    EXPECT_EQ(test::read_file(E_ini::rootData + "w"), "w");
    EXPECT_THAT(infos(), testing::Contains("[_copy_www_real] " + src +
                                           "none  bytesLength=0 Failed to read '" + src +
                                           "none': not in the package"));
    EXPECT_THAT(infos(),
                testing::Contains(StartsWith("[_copy_www_real] " + src + "empty  bytesLength=0")));
    // On this path a missing asset is an info record, while a missing source off Android is logged
    // as an error.
    EXPECT_THAT(errors(), IsEmpty());
}

}  // namespace
}  // namespace dlaunch
