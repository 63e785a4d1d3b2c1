/*
 * Pins down the exact text that the Eutil logging calls send to the console and to the log file,
 * and the results of Eutil's path, list, profiling and scratch-buffer helpers. The LogLine tests
 * share the fixture's recording console, virtual clock and log path, so the expected stamps follow
 * from one fixed start time. To make the log unwritable, a test swaps in another file backend
 * through engine::set_files or points Eutil::logFile at a missing folder; records then go towards
 * a side file, the log's name with .ioerr added. The tests assert the number of console lines
 * before they index them, and the tables that check console output clear it before each row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/files.h"
#include "support/test_env.h"
#include "util/byte_array.h"
#include "util/eutil.h"
#include "util/guarded_call.h"

namespace dlaunch {
namespace {

using engine::LogKind;

// The trailing space belongs to the stamp. A tag letter follows it directly, while a record with
// an empty tag shows two spaces, as in the " done" records below.
constexpr const char* kStamp = "20240131 09:05:07.123 ";  // the virtual clock's start

class LogLine : public test::TestEnv {
  protected:
    std::string log_file() const { return test::read_file(Eutil::logFile); }
};

TEST_F(LogLine, StampTagsAndValuesByteForByte) {
    EXPECT_EQ(Eutil::date(), kStamp);
    EXPECT_EQ(Eutil::date_of(0), "19700101 00:00:00.000 ");
    // 951782400000 ms is the start of 29 February 2000 in UTC, and 86399999 ms more is the last
    // millisecond of that day. This covers the leap day of a year divisible by 400.
    EXPECT_EQ(Eutil::date_of(951782400000 + 86399999), "20000229 23:59:59.999 ");

    // An empty optional prints as nothing but keeps its separator, so "a", absent, "b" gives two
    // spaces between a and b. In the same way the nullptr in the last call leaves a space at the
    // end of the line.
    const std::optional<std::string> absent;
    Eutil::logError("load err =>", "a/b.bin");
    Eutil::logWarn("a", absent, "b");
    Eutil::log();
    Eutil::log(7, -1.5, true, nullptr);
    ASSERT_EQ(console_->lines.size(), 4u);
    EXPECT_EQ(console_->lines[0].text, std::string(kStamp) + "E load err => a/b.bin");
    EXPECT_EQ(console_->lines[0].kind, LogKind::error);
    EXPECT_EQ(console_->lines[1].text, std::string(kStamp) + "W a  b");
    EXPECT_EQ(console_->lines[1].kind, LogKind::warning);
    EXPECT_EQ(console_->lines[2].text, std::string(kStamp) + "D");
    EXPECT_EQ(console_->lines[3].text, std::string(kStamp) + "D 7 -1.5 True ");
    EXPECT_FALSE(test::file_exists(Eutil::logFile));  // console-only entry points
}

TEST_F(LogLine, FileEntryPointsWriteConsoleFirstThenTheFile) {
    EXPECT_EQ(Eutil::log2file("done"), std::string(kStamp) + " done\n");
    EXPECT_EQ(Eutil::log2fileWarn("w", 1), std::string(kStamp) + "W w 1\n");
    EXPECT_EQ(Eutil::log2fileErr("e"), std::string(kStamp) + "E e\n");
    // With a false condition nothing is written and the result is nullopt. That is why the file
    // below holds four records and not five.
    EXPECT_EQ(Eutil::log2assert(false, "never"), std::nullopt);
    EXPECT_EQ(Eutil::log2assert(true, "yes"), std::string(kStamp) + " yes\n");

    EXPECT_EQ(log_file(), std::string(kStamp) + " done\n" + kStamp + "W w 1\n" + kStamp + "E e\n" +
                              kStamp + " yes\n");
    ASSERT_EQ(console_->lines.size(), 3u);  // log2file has no console channel
    EXPECT_EQ(console_->lines[0].kind, LogKind::warning);
    EXPECT_EQ(console_->lines[1].kind, LogKind::error);
    EXPECT_EQ(console_->lines[2].kind, LogKind::info);
    EXPECT_EQ(console_->lines[2].text, std::string(kStamp) + " yes");  // no line end on the console
}

TEST_F(LogLine, AGuardedCallRecordsItsFailureAfterTheTagsAndGoesOn) {
    // The extra arguments of call_guarded become the values before the failure text, so "[tag]"
    // and 7 come out as "[tag] 7". The call reports by its result whether the function returned; a
    // thrown value that is not a std::exception has no message to show and is recorded as unknown.
    struct Row {
        const char* name;
        std::function<void()> f;
        bool returned;
        std::string record;  // after the stamp; none when empty
    } rows[] = {
        {"returns", [] {}, true, ""},
        {"throws a std::exception", [] { throw std::runtime_error("bad"); }, false,
         "E [tag] 7 std::runtime_error: bad"},
        {"throws anything else", [] { throw 42; }, false, "E [tag] 7 unknown exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        console_->lines.clear();
        EXPECT_EQ(call_guarded(row.f, "[tag]", 7), row.returned);
        if (row.record.empty()) {
            EXPECT_TRUE(console_->lines.empty());
        } else {
            ASSERT_EQ(console_->lines.size(), 1u);
            EXPECT_EQ(console_->lines[0].kind, LogKind::error);
            EXPECT_EQ(console_->lines[0].text, kStamp + row.record);
        }
    }
}

TEST_F(LogLine, GatedEntryPointsTestTheLevelFirst) {
    // Each entry point is tried on both sides of its limit: errors are written from level 1,
    // warnings from level 2 and plain records from level 3. An empty written means that the
    // console must stay untouched.
    struct Row {
        const char* what;
        std::function<void()> call;
        std::optional<LogKind> written;
    };
    const Row rows[] = {
        {"logError2 level 0", [] { Eutil::logError2(0, "x"); }, std::nullopt},
        {"logError2 level 1", [] { Eutil::logError2(1, "x"); }, LogKind::error},
        {"logWarn2 level 1", [] { Eutil::logWarn2(1, "x"); }, std::nullopt},
        {"logWarn2 level 2", [] { Eutil::logWarn2(2, "x"); }, LogKind::warning},
        {"log2 level 2", [] { Eutil::log2(2, "x"); }, std::nullopt},
        {"log2 level 3", [] { Eutil::log2(3, "x"); }, LogKind::info},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        console_->lines.clear();
        r.call();
        if (!r.written) {
            EXPECT_TRUE(console_->lines.empty());
            continue;
        }
        ASSERT_EQ(console_->lines.size(), 1u);
        EXPECT_EQ(console_->lines[0].kind, *r.written);
        // The expected tag follows from the kind, with D standing for the one kind left in the
        // table, info.
        const char tag = *r.written == LogKind::error     ? 'E'
                         : *r.written == LogKind::warning ? 'W'
                                                          : 'D';
        EXPECT_EQ(console_->lines[0].text, std::string(kStamp) + tag + " x");
    }
}

TEST_F(LogLine, CaughtFailureWritesItsKindAndMessage) {
    try {
        throw std::runtime_error("disk on fire");
    } catch (const std::exception& e) {
        // An exception passed as a value is written as its type name, a colon and its message, in
        // the same form that call_guarded produces.
        Eutil::log2fileErr("[tag]", e);
        EXPECT_EQ(log_file(), std::string(kStamp) + "E [tag] std::runtime_error: disk on fire\n");
    }
}

// Fails every write to the log file and to its side file, counting the side-file attempts.
class FailingBackend : public engine::RealFileBackend {
  public:
    int side_attempts = 0;
    int fail_side = 1000;  // side-file attempts to fail before one succeeds
    void append(const std::string& path, std::span<const uint8_t> bytes) override {
        // A path without the .ioerr ending is refused before side() is reached, so attempts on the
        // log itself do not count in side_attempts.
        if (!path.ends_with(".ioerr"))
            throw engine::FileError("write", path, "refused by the test");
        side(path, bytes, false);
    }
    void write_new(const std::string& path, std::span<const uint8_t> bytes) override {
        side(path, bytes, true);
    }

  private:
    // Both ways of writing the side file come through here, so they share one counter, and create
    // only picks the real operation to pass on to. The counter goes up before the comparison: with
    // fail_side at 2, attempts 1 and 2 throw and attempt 3 writes.
    void side(const std::string& path, std::span<const uint8_t> bytes, bool create) {
        if (++side_attempts <= fail_side) throw engine::FileError("write", path, "side refused");
        if (create)
            RealFileBackend::write_new(path, bytes);
        else
            RealFileBackend::append(path, bytes);
    }
};

TEST_F(LogLine, UnwritableLogGoesToTheSideFileWithItsHistory) {
    auto fs = std::make_shared<FailingBackend>();
    fs->fail_side = 2;
    engine::set_files(fs);

    Eutil::log2fileErr("first");
    // The error text names the path that failed. The two prefixes therefore tell a refusal of the
    // log from a refusal of its side file.
    const std::string failure =
        "dlaunch::engine::FileError: Failed to write '" + Eutil::logFile + "': ";
    const std::string side_failure =
        "dlaunch::engine::FileError: Failed to write '" + Eutil::logFile + ".ioerr': side refused";
    // The record that finally lands carries its own history: the original line, the log's failure
    // after a tab, then one "write get Exception:" part for each refused side attempt. Two
    // refusals give two parts, and the third attempt writes them all at once.
    const std::string expected = std::string(kStamp) + "E first\n\n\t" + failure +
                                 "refused by the test" + "\n write get Exception:" + side_failure +
                                 "\n write get Exception:" + side_failure;
    EXPECT_EQ(test::read_file(Eutil::logFile + ".ioerr"), expected);
    EXPECT_EQ(fs->side_attempts, 3);

    // This is side attempt 4, past the limit of 2, so it succeeds at once and adds no history of
    // side failures. The log itself is tried again first, which is why its refusal appears in this
    // record too.
    Eutil::log2file("second");  // appended to the side file, no line end added between records
    EXPECT_EQ(test::read_file(Eutil::logFile + ".ioerr"),
              expected + kStamp + " second\n\n\t" + failure + "refused by the test");
    // The console still shows the error record, and hears once that the log is not written.
    ASSERT_EQ(console_->lines.size(), 2u);
    EXPECT_EQ(console_->lines[1].text,
              std::string(kStamp) +
                  "E [log] the log file cannot be written, records go to the console only: " +
                  failure + "refused by the test");
}

TEST_F(LogLine, SideFileGivesUpSilentlyAfterElevenAttempts) {
    auto fs = std::make_shared<FailingBackend>();
    engine::set_files(fs);
    EXPECT_NO_THROW(Eutil::log2fileErr("lost"));
    // With fail_side at 1000 no attempt can succeed, so the count shows where the retries stop.
    // The record is then dropped and the caller sees no exception.
    EXPECT_EQ(fs->side_attempts, 11);
    EXPECT_EQ(console_->lines.size(), 2u);  // the record and the note on the log

    // The same with a real folder that does not exist; its note names the new file.
    engine::set_files(nullptr);
    Eutil::logFile = dir() + "missing/app.log";
    EXPECT_NO_THROW(Eutil::log2file("nowhere"));
    EXPECT_NO_THROW(Eutil::log2file("nowhere again"));
    // Neither the missing folder nor a side file may have been created by the two calls.
    EXPECT_TRUE(test::list_dir(dir()).empty());
    // Two lines remain from the first half. The two calls on the new path add only one note
    // between them, so the note is given once for a path and again when logFile changes.
    ASSERT_EQ(console_->lines.size(), 3u);
    EXPECT_NE(console_->lines[2].text.find("'" + Eutil::logFile + "'"), std::string::npos);
}

TEST_F(LogLine, ProfileEnd2WritesOnlyAboveTheThreshold) {
    Eutil::profile_begin();
    clock_->advance(100);
    // The limit is exclusive: 100 ms against a threshold of 100 writes nothing, and one
    // millisecond more does. The elapsed time is returned in both cases.
    EXPECT_EQ(Eutil::profile_end2(100, "load"), 100);
    EXPECT_FALSE(test::file_exists(Eutil::logFile));
    clock_->advance(1);
    EXPECT_EQ(Eutil::profile_end2(100, "load", "a", 2), 101);
    EXPECT_EQ(Eutil::profile_end(), 101);  // the mark stays
    // The stamp is the start time plus the 101 ms advanced, .123 becoming .224. The further values
    // go on a line of their own below the cost, and the colon is the full-width character, so the
    // comparison depends on its exact bytes.
    EXPECT_EQ(log_file(), "20240131 09:05:07.224  load cost time(ms)：101\n a 2\n\n");
}

TEST(EutilText, PathNames) {
    struct Row {
        const char* path;
        const char* name;
        const char* parent;
    };
    // A slash at the end is ignored, so "a/b/" has the name b and the parent a. A path without any
    // slash is its own parent, whereas "/abc" has an empty one.
    const Row rows[] = {
        {"a/b/", "b", "a"}, {"abc", "abc", "abc"},         {"/abc", "abc", ""},
        {"/", "", ""},      {"a/b/c.txt", "c.txt", "a/b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(Eutil::getName(r.path), r.name);
        EXPECT_EQ(Eutil::getParent(r.path), r.parent);
    }
}

TEST(EutilText, JoinsAndCopies) {
    EXPECT_EQ(Eutil::join("files", std::vector<std::string>{"a", "b"}), "files size=2\n1.a\n2.b");
    EXPECT_EQ(Eutil::join("t", std::vector<int>{}), "t size=0");
    // The number before the dot is the position in the list, so "1.3" is item 1 with value 3.
    // Floats are rounded to whole numbers: 2.5 gives 3, 1.4 gives 1 and -0.6 gives -1.
    EXPECT_EQ(Eutil::join("f", std::vector<float>{2.5f, 1.4f, -0.6f}), "f size=3\n1.3\n2.1\n3.-1");
    const std::optional<std::string> items[] = {"x", std::nullopt};
    EXPECT_EQ(Eutil::join("o", std::span<const std::optional<std::string>>(items)),
              "o size=2\n1.x\n2.");

    std::vector<int> v{1, 2, 3};
    // Source and target are the same vector here. The copy must take the three original items
    // only, although appending can move the storage it reads from and makes the source longer.
    Eutil::copy(v, v);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 1, 2, 3}));
    std::vector<int> r{0};
    Eutil::copyReverse(std::vector<int>{1, 2, 3}, r);
    EXPECT_EQ(r, (std::vector<int>{0, 3, 2, 1}));
}

TEST_F(LogLine, LogTGoesToTheConsoleOnly) {
    Eutil::logT("list", std::vector<int>{4, 5});
    ASSERT_EQ(console_->lines.size(), 1u);
    EXPECT_EQ(console_->lines[0].kind, LogKind::info);
    EXPECT_EQ(console_->lines[0].text, std::string(kStamp) + "[INFO] list count=2\n1.4\n2.5");
    EXPECT_FALSE(test::file_exists(Eutil::logFile));
}

TEST(EutilScratch, SharedBuffersAreEmptiedButKeepTheirStorage) {
    ByteArray& shared = Eutil::byteArray();
    // Capacity 0 holds only if nothing earlier in the process has made the shared array grow.
    EXPECT_EQ(shared.getCapacity(), 0);
    shared.writeInt(42);
    // This second call resets length and position of the one shared array, so whoever still holds
    // the earlier reference loses its contents as well.
    ByteArray& again = Eutil::byteArray();
    EXPECT_EQ(&again, &shared);
    EXPECT_EQ(again.getLength(), 0);
    EXPECT_EQ(again.pos, 0);
    EXPECT_EQ(again.getCapacity(), 1024);
    EXPECT_EQ(again.readInt(), 42);  // the old bytes are still in the storage

    EXPECT_EQ(Eutil::new_byteArray().getCapacity(), 1024);
    std::string& sb = Eutil::stringBuilder();
    sb = "x";
    // The call inside this comparison is what empties the string, and the next check relies on it.
    EXPECT_EQ(&Eutil::stringBuilder(), &sb);
    EXPECT_TRUE(sb.empty());
}

}  // namespace
}  // namespace dlaunch
