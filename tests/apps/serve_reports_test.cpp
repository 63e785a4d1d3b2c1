// dlaunch-serve --reports, the collector of start reports, run as a program on a loopback port
// and checked in the SQLite file it writes.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "apps/programs.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Posts batches of JSON events to a running collector and then looks at what reached its database.
// event() writes four fixed fields and appends `more` as raw JSON, which must bring its own
// leading comma; a key given again there stands twice in the object. Each test that collects
// starts a ServeProcess on the fixture's db() path, checks that it got a port, posts, and reads
// rows through query(), which uses a connection of its own and so also works while the collector
// runs. The log is read only after the process has been stopped.
std::string event(const std::string& install, int n, const std::string& more = "") {
    return "{\"v\":1,\"install_id\":\"" + install + "\",\"n\":" + std::to_string(n) +
           ",\"outcome\":\"healthy\"" + more + "}";
}

class ServeReports : public test::TestEnv {
  protected:
    std::string db() const { return path("reports.sqlite"); }

    // The rows of `sql` on the collector's file, each as its columns joined by '|'.
    std::vector<std::string> query(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3* h = nullptr;
        // Read-only and without the create flag, so a missing file is an error here instead of a
        // new empty database. SQLite usually hands out a handle even when opening fails, which is
        // why the error path closes it too.
        if (sqlite3_open_v2(db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << db();
            sqlite3_close(h);
            return out;
        }
        sqlite3_stmt* st = nullptr;
        // When the statement cannot be prepared, st stays null: the loop is skipped, finalizing
        // null does nothing, and the caller gets an empty list beside the recorded failure.
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += '|';
                const auto* text = sqlite3_column_text(st, i);
                // SQLite returns a null pointer for an SQL NULL, which must not be appended to a
                // string. The word NULL stands in for it, so a text column holding that word would
                // look the same.
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        // The statement goes first: sqlite3_close refuses to close a connection that still has an
        // unfinalized statement.
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
    // If the query fails there is no first row and at(0) throws, so a missing table ends the test
    // instead of counting as zero.
    int count() const { return std::stoi(query("SELECT count(*) FROM reports").at(0)); }
};

TEST_F(ServeReports, StoresABatchOneRowEachAndAResendOnce) {
    test::ServeProcess serve({"--reports", db()}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    // in_rollout has a column and comes back as 1, while gpu and later have none and are expected
    // together in extra, nested value included.
    const std::string a1 =
        event("a", 1, ",\"in_rollout\":true,\"gpu\":\"x\",\"later\":{\"k\":[1]}");
    // This object carries outcome twice, healthy from event() and then crashed. The row expected
    // below holds crashed, so the later value has to win.
    const std::string a2 = event("a", 2, ",\"outcome\":\"crashed\",\"boot_ms\":840");
    // Taken before the first post and again after the second, these whole seconds bracket the
    // received time of each stored row.
    const int64_t before = std::time(nullptr);
    EXPECT_EQ(test::http_post(serve.port(), "/report", "[" + a1 + "," + a2 + "]").status, 204);
    // The answer was lost: the device sends both again, with its next start.
    const test::HttpReply again =
        test::http_post(serve.port(), "/report", "[" + a1 + "," + a2 + "," + event("b", 1) + "]");
    EXPECT_EQ(again.status, 204);
    EXPECT_EQ(again.body, "");
    const int64_t after = std::time(nullptr);
    // Five events were sent in the two posts but three rows are expected, because a|1 and a|2
    // arrived twice under the same install_id and n.
    EXPECT_THAT(
        query("SELECT install_id, n, outcome, in_rollout, boot_ms, track, extra FROM "
              "reports ORDER BY install_id, n"),
        testing::ElementsAre("a|1|healthy|1|NULL|NULL|{\"gpu\":\"x\",\"later\":{\"k\":[1]}}",
                             "a|2|crashed|NULL|840|NULL|{}", "b|1|healthy|NULL|NULL|NULL|{}"));
    for (const std::string& r : query("SELECT received FROM reports")) {
        EXPECT_GE(std::stoll(r), before);
        EXPECT_LE(std::stoll(r), after);
    }
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    EXPECT_THAT(serve.out(), HasSubstr("POST /report 204\nPOST /report 204\n"));

    // No address of a sender anywhere in the file or its log.
    const std::string bytes =
        test::read_file(db()) +
        (test::file_exists(db() + "-wal") ? test::read_file(db() + "-wal") : "");
    // Shows that the bytes read really include the stored rows; without it the search for the
    // address could pass on a file that holds no data. The -wal file is added because SQLite may
    // still keep committed pages there.
    EXPECT_THAT(bytes, HasSubstr("crashed"));
    EXPECT_THAT(bytes, testing::Not(HasSubstr("127.0.0.1")));
    // The match is on bare letters, so a harmless new column such as description would fail here
    // too, for the ip inside it.
    for (const std::string& col : query("SELECT name FROM pragma_table_info('reports')"))
        EXPECT_THAT(col, testing::Not(testing::AnyOf(HasSubstr("ip"), HasSubstr("addr"))));
}

TEST_F(ServeReports, AFileOfAnOlderCollectorGetsTheNewColumnsAndKeepsItsRows) {
    {
        // The table as collectors made it before the files per root were reported.
        sqlite3* h = nullptr;
        // Opening creates the file. The handle is closed before the collector starts, so the
        // collector meets a finished table with one row and no roots column.
        ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h,
                               "CREATE TABLE reports (id INTEGER PRIMARY KEY, received INTEGER "
                               "NOT NULL, v INTEGER NOT NULL, install_id TEXT NOT NULL, n "
                               "INTEGER NOT NULL, track TEXT, envelope_seq INTEGER, release "
                               "INTEGER, sha256 TEXT, in_rollout INTEGER, build TEXT, pf TEXT, "
                               "outcome TEXT NOT NULL, path TEXT, booted_release INTEGER, boot_ms "
                               "INTEGER, bytes_downloaded INTEGER, bytes_saved_by_patches "
                               "INTEGER, files_fetched INTEGER, time INTEGER, extra TEXT NOT "
                               "NULL DEFAULT '{}', UNIQUE(install_id, n));"
                               "INSERT INTO reports (received, v, install_id, n, outcome) "
                               "VALUES (1, 1, 'old', 1, 'healthy');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    test::ServeProcess serve({"--reports", db()}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    EXPECT_EQ(test::http_post(serve.port(), "/report",
                              "[" + event("a", 1, ",\"roots\":{\"http://b/\":2}") + "]")
                  .status,
              204);
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    // The old row reads NULL in the added column, and the new event's roots object is kept as JSON
    // text.
    EXPECT_THAT(query("SELECT install_id, roots FROM reports ORDER BY install_id"),
                testing::ElementsAre("a|{\"http://b/\":2}", "old|NULL"));
}

TEST_F(ServeReports, AResendAfterAnAnswerLostPastTheCommitCountsOnce) {
    test::ServeProcess serve({"--reports", db()}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    const std::string batch = "[" + event("a", 1) + "]";
    // There is no answer to check on this path, so the database is the one place where the commit
    // can be seen.
    test::http_post_and_drop(serve.port(), "/report", batch);
    // The collector commits after the sender is gone; wait for the row.
    for (int i = 0; i < 1000 && count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after 1000 sleeps of 10 ms, about ten seconds. Going on without the row
    // would prove nothing, since the resend would then be the first insert and also leave a count
    // of 1.
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(test::http_post(serve.port(), "/report", batch).status, 204);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

TEST_F(ServeReports, RefusesHostileBodiesAndStoresNothingOfThem) {
    test::ServeProcess serve({"--reports", db()}, dir());
    ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
    // The text is 3n + 1 bytes long: 20,000 objects make 60,001 bytes, under the 65,536 limit and
    // so judged by content, while 100,000 make 300,001 and are refused for size.
    auto empties = [](int n) {
        std::string s = "[{}";
        for (int i = 1; i < n; ++i) s += ",{}";
        return s + "]";
    };
    // padded() builds on this batch and needs a size no smaller than its length, because the
    // unsigned subtraction would wrap.
    const std::string good = "[" + event("a", 1) + "]";
    // A good batch padded with spaces to `size` bytes.
    auto padded = [&](size_t size) { return good + std::string(size - good.size(), ' '); };
    struct Row {
        std::string name, body;
        int status;
        std::string reason;
    };
    // Status 400 is for bodies that fit but are bad, 413 for those over the limit. The deep JSON
    // is 60,000 bytes, so it does reach the parser. In the good-then-bad row the batch becomes the
    // event followed by 7, and events are numbered from 1, hence event 2.
    const Row rows[] = {
        {"not JSON", "hello", 400, "not JSON"},
        {"not an array", event("a", 1), 400, "not a JSON array"},
        {"deep JSON", std::string(30000, '[') + std::string(30000, ']'), 400, "not JSON"},
        {"huge number", "[" + event("a", 1, ",\"n\":123456789012345678901234567890") + "]", 400,
         "'n' must be"},
        {"overflowing number", "[" + event("a", 1, ",\"time\":1e999") + "]", 400, "not JSON"},
        {"wrong type", "[" + event("a", 1, ",\"release\":\"7\"") + "]", 400, "'release' must be"},
        {"good then bad", good.substr(0, good.size() - 1) + ",7]", 400,
         "event 2: not a JSON object"},
        {"20,000 empty objects", empties(20000), 400, "event 1: 'v' is missing"},
        {"100,000 empty objects", empties(100000), 413, ""},
        {"1 MiB", std::string(1 << 20, ' '), 413, ""},
        {"64 KiB and a byte", padded(64 * 1024 + 1), 413, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test::HttpReply got = test::http_post(serve.port(), "/report", row.body);
        EXPECT_EQ(got.status, row.status);
        if (!row.reason.empty()) {
            EXPECT_THAT(got.body, HasSubstr(row.reason));
        }
    }
    // Covers the good event that stood before the bad one as well: a batch is stored whole or not
    // at all.
    EXPECT_EQ(count(), 0);
    // Exactly 65,536 bytes is still accepted, one more was refused above. It also shows that the
    // same process goes on collecting after all the refusals.
    EXPECT_EQ(test::http_post(serve.port(), "/report", padded(64 * 1024)).status, 204);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

TEST_F(ServeReports, CollectsWithoutARootAndRefusesAFileItCannotOpen) {
    {
        test::ServeProcess serve({"--reports", db()}, dir());
        ASSERT_NE(serve.port(), 0) << serve.first_line() << serve.err();
        // Asks for the database by its own file name: with no root given, not even that is served.
        EXPECT_EQ(test::http_get(serve.port(), "/reports.sqlite").status, 404);
        EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    }
    // Writing x creates the folder root, which one row below passes as the database file. The path
    // none is never created.
    test::write_file(path("root/x"), "");
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Exit code 2 marks a faulty command line, 1 a well-formed one naming something that cannot be
    // opened. In the last row the database is usable and the missing root alone stops the start.
    const Row rows[] = {
        {{"--reports"}, 2, "--reports needs a value"},
        {{"--reports", path("root")}, 1, "Failed to open '" + path("root") + "'"},
        {{"--reports", path("none/r.sqlite")}, 1, "Failed to open '" + path("none/r.sqlite") + "'"},
        {{"--reports", db(), "--root", path("none")}, 1, "Failed to serve '" + path("none") + "'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> args = {DLAUNCH_SERVE};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const test::Run r = test::run_program(args, dir());
        EXPECT_EQ(r.code, row.code);
        EXPECT_THAT(r.err, HasSubstr(row.message));
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace dlaunch
