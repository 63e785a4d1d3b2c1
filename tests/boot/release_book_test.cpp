// The release book: how records name a release, which ends of its starts count against it and
// how many make it bad, and that every change of its records is whole or none.
#include "boot/release_book.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "boot/boot_env.h"
#include "engine/crash_mark.h"
#include "engine/key_value_store.h"
#include "util/bytes.h"

namespace dlaunch {
namespace {

TEST(ReleaseBookName, IsTheVersionQuotedWithTheFirstTwelveDigitsOfTheDigest) {
    const std::string manifest = "a manifest";
    const std::string digest = ReleaseBook::digest_of(Bytes(manifest.begin(), manifest.end()));
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(ReleaseBook::name("1.2.3", digest), "\"1.2.3\" (" + digest.substr(0, 12) + ")");
    // An empty version keeps its quotes, and a digest shorter than twelve digits is used whole.
    EXPECT_EQ(ReleaseBook::name("", "0123456789abcdef"), "\"\" (0123456789ab)");
    EXPECT_EQ(ReleaseBook::name("v", "abc"), "\"v\" (abc)");
}

// A release is bad once its crashes reach max, or once crashes and unknown ends together reach max
// + 2. With max 2, one crash and two unknown ends make 3 and pass, while a third unknown end makes
// 4 and is too many.
TEST(ReleaseBookRule, CrashesCountFullyAndUnknownEndsTwoStartsLater) {
    struct Row {
        int32_t crashed, unknown, max;
        bool bad;
    } const rows[] = {
        {0, 0, 2, false}, {1, 0, 2, false}, {2, 0, 2, true},  {0, 3, 2, false}, {0, 4, 2, true},
        {1, 2, 2, false}, {1, 3, 2, true},  {3, 9, 2, true},  {2, 2, 3, false}, {2, 3, 3, true},
        {3, 0, 3, true},  {1, 0, 1, true},  {0, 2, 1, false}, {0, 3, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.crashed) + " crashed, " + std::to_string(r.unknown) +
                     " unknown, max " + std::to_string(r.max));
        EXPECT_EQ(ReleaseBook::too_many({r.crashed, r.unknown}, r.max), r.bad);
    }
}

class ReleaseBookTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
        use_folder("base");
    }
    void TearDown() override {
        // The shared store outlives the fixture unless it is dropped, and the next test would then
        // find this test's store still set.
        engine::KeyValueStore::set_shared(nullptr);
        BootEnv::TearDown();
    }
    // The store and the crash mark file in `folder`, opened afresh: a forked child must not use
    // the connection of its parent.
    void use_folder(const std::string& folder) {
        // The folder has to exist before the store opens, because SQLite creates a missing
        // database file but not its directory.
        std::filesystem::create_directories(path(folder));
        engine::App::set_persistent_data_path(path(folder));
        engine::KeyValueStore::set_shared(std::make_shared<engine::KeyValueStore>(
            path(folder + "/") + std::string(engine::KeyValueStore::default_file)));
    }
    // One letter repeated to the length of a real digest, so a release in these tests can be told
    // by a single character.
    static std::string digest(char c) { return std::string(64, c); }
    static void begin(const std::string& d) {
        const std::string manifest = "manifest " + d;
        ReleaseBook::begin_start(d, "v" + d.substr(0, 1), Bytes(manifest.begin(), manifest.end()));
    }
    // Every release record.
    static std::map<std::string, std::string> records() {
        std::map<std::string, std::string> out;
        engine::KeyValueStore& s = engine::KeyValueStore::shared();
        for (const std::string& k : s.keys_with_prefix("release.")) out[k] = s.get(k, "");
        return out;
    }
};

// Each row runs one start in a child process that ends in its own way, then the parent reads from
// the files what the child left. All rows share one folder, so each has its own release letter to
// keep the counts apart.
TEST_F(ReleaseBookTest, AStartCountsAsItsProcessEnded) {
    // SIGKILL can't be caught, so the process has no chance to leave a crash mark and its end
    // stays unknown.
    const auto killed = [] { raise(SIGKILL); };
    struct Row {
        const char* name;
        char release;
        std::function<void()> end;
        int32_t crashed, unknown;
    } const rows[] = {
        {"crashed", 'a', [] { raise(SIGSEGV); }, 1, 0},
        {"aborted", 'b', [] { std::abort(); }, 1, 0},
        {"killed", 'c', killed, 0, 1},
        {"ended without a word", 'd', [] { std::_Exit(0); }, 0, 1},
        {"stopped cleanly", 'e', [] { ReleaseBook::take_back_try(); }, 0, 0},
        {"failed as the boot saw", 'f', [] { ReleaseBook::fail_start(); }, 1, 0},
        {"healthy, then crashed", 'g',
         [] {
             // Once the start is marked healthy, the crash that follows no longer counts against
             // the release.
             ReleaseBook::mark_healthy();
             raise(SIGSEGV);
         },
         0, 0},
        // A mark that is not of this start says nothing of it.
        {"killed beside an earlier start's mark", 'h',
         [&] {
             // The mark names the digest of release x, not h, so it must not turn this kill into a
             // crash.
             test::write_file(ReleaseBook::crash_mark_file(),
                              engine::crash_mark::mark_of(digest('x') + " 1", SIGSEGV));
             raise(SIGKILL);
         },
         0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string d = digest(row.release);
        // The child opens the store itself, begins the start and ends it. The predicate accepts
        // any status, since some rows die by a signal and others exit with 0. Rows whose action
        // returns reach _Exit, which skips the parent's exit handlers and static destructors.
        EXPECT_EXIT(
            {
                use_folder("base");
                begin(d);
                row.end();
                std::_Exit(0);
            },
            [](int) { return true; }, "");
        // The child's start is still open in the records here, so the count has to include it by
        // judging how it ended.
        const ReleaseBook::FailedStarts f = ReleaseBook::failed_starts(d);
        EXPECT_EQ(f.crashed, row.crashed);
        EXPECT_EQ(f.unknown, row.unknown);
    }
    // The next start settles the last one into the records as it was read; none changes.
    begin(digest('z'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReleaseBook::FailedStarts f = ReleaseBook::failed_starts(digest(row.release));
        EXPECT_EQ(f.crashed, row.crashed);
        EXPECT_EQ(f.unknown, row.unknown);
    }
    // Only row g marked its start healthy, and the later starts of h and z don't displace it.
    EXPECT_EQ(ReleaseBook::good(), digest('g'));
    // A healthy start clears its release's counts.
    ReleaseBook::take_back_try();
    // Release a still carries the crash from the first row, so the zero below shows that the count
    // was cleared. The start of z was taken back first, so that it isn't left open as one more
    // unknown end.
    begin(digest('a'));
    ASSERT_TRUE(ReleaseBook::mark_healthy());
    EXPECT_EQ(ReleaseBook::failed_starts(digest('a')).crashed, 0);
    EXPECT_EQ(ReleaseBook::good(), digest('a'));
}

// Triggers in the database file refuse the last write of each change, and the records must then
// equal the copy taken before it. A change made of separate commits would leave its earlier writes
// behind and fail the comparison.
TEST_F(ReleaseBookTest, AChangeOfTheRecordsThatFailsHalfWayLeavesThemAsTheyWere) {
    struct Row {
        const char* name;
        std::function<void()> change;
    } const rows[] = {
        {"a start settling the one before", [] { begin(digest('b')); }},
        {"a healthy start", [] { ReleaseBook::mark_healthy(); }},
        {"a failed start", [] { ReleaseBook::fail_start(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row gives it a new database, free of the triggers and records of the
        // row before.
        use_folder(row.name);
        begin(digest('a'));
        // The second start settles the first and stays open itself. The records then hold both a
        // count and an open start, so a half-done change would show.
        begin(digest('a'));  // the first one ended unknown
        const std::map<std::string, std::string> before = records();
        ASSERT_EQ(before.count("release.open"), 1u);
        // Each change writes release.open last: the file refuses that write.
        sqlite3* db = nullptr;
        // A second connection is enough to plant the triggers: they are stored in the database
        // file and so bind the store's own connection too.
        ASSERT_EQ(sqlite3_open((path(row.name) + "/kv_store.sqlite3").c_str(), &db), SQLITE_OK);
        // A change may insert, update or delete the key, so each kind of write has its own
        // trigger. A delete has no NEW row, which is why the last one tests OLD.key.
        const char* refuse =
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON kv WHEN NEW.key = 'release.open' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON kv WHEN NEW.key = 'release.open' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_delete BEFORE DELETE ON kv WHEN OLD.key = 'release.open' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        ASSERT_EQ(sqlite3_exec(db, refuse, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        row.change();
        EXPECT_EQ(records(), before);
        ReleaseBook::take_back_try();
    }
}

}  // namespace
}  // namespace dlaunch
