// dlaunch-publish health, run as a program on a folder with a staged release and a reports
// database the test fills with the collector's own table: the figures per release and build,
// only the reports received in the window, as the table and as JSON; and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "common/report_table.h"
#include "publish/health_figures.h"
#include "publish/health_reports.h"
#include "support/test_env.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Unix time in seconds, the unit in which the tests fill the `received` column.
int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Splitting at runs of whitespace keeps the table test independent of column widths. A cell with a
// space in it becomes two tokens, so "[23.07%, 88.24%]" is compared as "[23.07%," and "88.24%]".
std::vector<std::string> tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// A report as the collector stores it; null where a field is absent.
struct Report {
    int64_t age_s;  // how long before now the collector received it
    std::string install_id;
    int64_t n;
    std::optional<int64_t> release;
    std::optional<std::string> sha256;
    std::string build;
    std::string outcome;
    std::optional<int64_t> boot_ms;
    std::optional<std::string> track = "production";
    std::string pf = "android";
    std::optional<int64_t> booted_release = std::nullopt;
};

// Each test starts with three published releases and an empty reports table. It then fills the
// table with insert() and either runs the program through health() or calls the figures code
// directly on the same database file. The connection in `db_` stays open until TearDown, so the
// program reads the database while the test still holds it.
class Health : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        ASSERT_EQ(publish({"keygen", "--out", path("key.pem")}).code, 0);
        // Release 1, then 2 for everyone, then 3 staged to 10% over base 2.
        for (int v = 1; v <= 3; ++v) {
            const std::string m = path("v" + std::to_string(v) + ".so");
            // Appending one, two or three bytes makes each module's content different, so the
            // releases can be told apart by their SHA-256.
            test::write_file(m, test::read_file(SAMPLE_ASSEMBLY) + std::string(v, 'x'));
            std::vector<std::string> args = {"--out",           out(),   "--version-api",
                                             std::to_string(v), "--key", path("key.pem"),
                                             "--hotfix",        m};
            // Only the first publish names the game and only the third asks for a rollout; the
            // publishes must run in this order for release 2 to become the base of 3.
            if (v == 1) args.insert(args.end(), {"--game", "mygame"});
            if (v == 3) args.insert(args.end(), {"--rollout", "10"});
            const test::Run r = publish(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // Read after every publish, since the track's file describes only its current state by
            // the end. Release R lands at index R - 1, which sha() relies on.
            sha_.push_back(envelope().release.sha256);
        }
        const TrackEnvelope e = envelope();
        // The reports in fleet() and the expected figures are written for candidate 3 over base 2,
        // so the setup stops here if publishing numbered the releases otherwise.
        ASSERT_EQ(e.release.release, 3u);
        ASSERT_TRUE(e.base);
        ASSERT_EQ(e.base->release, 2u);

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
        db_ = db;
        // In WAL mode a reader and a writer do not block each other, which suits a program reading
        // the file while this connection is open. The schema is the collector's own, so a change
        // to its columns reaches these tests too.
        const std::string setup = "PRAGMA journal_mode=WAL;" + std::string(reports::schema);
        ASSERT_EQ(sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion; `db_` may then still be
        // null, which sqlite3_close accepts as a no-op.
        sqlite3_close(db_);
        test::TestEnv::TearDown();
    }
    // The program's path goes in front as argv[0]; the arguments are taken by value so that the
    // caller's list stays unchanged.
    test::Run publish(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        return test::run_program(args, dir());
    }
    // The subcommand and its two required options come first and `extra` last. Tests that leave
    // out or replace a required option must call publish() instead.
    test::Run health(std::vector<std::string> extra) {
        std::vector<std::string> args = {"health", "--reports", db_file(), "--out", out()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    }
    TrackEnvelope envelope() {
        const std::string text = test::read_file(out() + "/_tracks/production.sig");
        std::string why;
        const std::optional<TrackEnvelope> e = TrackEnvelope::read(
            {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 4096, why);
        // A fatal assertion can only be used in a function returning void, so a failed read is
        // recorded here and an empty envelope is returned for the caller to go on with.
        EXPECT_TRUE(e) << why;
        return e.value_or(TrackEnvelope{});
    }
    // One prepared statement serves all reports. Its parameters 1 to 11 follow the column list
    // with `v` skipped, because that column is the literal 1; a column added in the middle shifts
    // every later number below.
    void insert(const std::vector<Report>& reports) {
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO reports (received, v, install_id, n, track, "
                                     "release, sha256, build, pf, outcome, boot_ms, "
                                     "booted_release) VALUES (?,1,?,?,?,?,?,?,?,?,?,?)",
                                     -1, &s, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db_);
        // Taken once, so that all ages in one call count back from the same moment.
        const int64_t now = now_utc_s();
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind. This is needed because
        // passing a plain string such as `install_id` builds a temporary optional that is gone
        // once the call returns, before the statement is stepped.
        auto text = [&](int i, const std::optional<std::string>& v) {
            if (v)
                sqlite3_bind_text(s, i, v->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(s, i);
        };
        // An absent value is bound as null explicitly: sqlite3_reset keeps the old bindings, so
        // skipping the bind would carry over the previous report's value.
        auto integer = [&](int i, std::optional<int64_t> v) {
            if (v)
                sqlite3_bind_int64(s, i, *v);
            else
                sqlite3_bind_null(s, i);
        };
        for (const Report& r : reports) {
            integer(1, now - r.age_s);
            text(2, r.install_id);
            integer(3, r.n);
            text(4, r.track);
            integer(5, r.release);
            text(6, r.sha256);
            text(7, r.build);
            text(8, r.pf);
            text(9, r.outcome);
            integer(10, r.boot_ms);
            integer(11, r.booted_release);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
            // A stepped statement must be reset before new values can be bound to it for the next
            // report.
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    }
    // Release R's SHA-256 and its first 12 digits, as the table shows it.
    const std::string& sha(int r) const { return sha_[static_cast<size_t>(r - 1)]; }
    std::string short_sha(int r) const { return sha(r).substr(0, 12); }
    std::string out() { return path("root/android"); }
    std::string db_file() { return path("reports.sqlite"); }

    sqlite3* db_ = nullptr;
    std::vector<std::string> sha_;
};

constexpr int64_t kHour = 3600;

// A healthy base, a candidate that crashes and is rolled back from, an earlier release, and
// reports that do not count: too old for --since 24, of another track or platform folder.
std::vector<Report> fleet(const std::vector<std::string>& sha) {
    // Takes the fixture's `sha_`, which must hold the hashes of releases 1, 2 and 3 in that order.
    // In the 24 hour window on production and android this leaves five starts for release 3, five
    // for release 2 and one for release 1.
    const std::string s1 = sha[0], s2 = sha[1], s3 = sha[2];
    return {
        {kHour, "a", 1, 2, s2, "1.0", "healthy", 100},
        {kHour, "b", 1, 2, s2, "1.0", "healthy", 300},
        {kHour, "a", 2, 2, s2, "1.0", "healthy", 200},
        {2 * kHour, "c", 1, 2, s2, "1.1", "healthy", 400},
        // A launcher on the version-1 files names no track and no R.
        {kHour, "v", 1, std::nullopt, s2, "1.0", "healthy", 250, std::nullopt},
        {kHour, "d", 1, 3, s3, "1.1", "crashed", 500},
        {kHour, "e", 1, 3, s3, "1.1", "crashed", 700},
        {kHour, "f", 1, 3, s3, "1.1", "healthy", 600},
        {kHour, "d", 2, 3, s3, "1.1", "ended_unknown", 800},
        // The fall-back booted release 2; the start counts against the refused 3.
        {kHour, "d", 3, 3, s3, "1.1", "rolled_back", 900, "production", "android", 2},
        {3 * kHour, "g", 1, 1, s1, "1.0", "healthy", 50},
        {48 * kHour, "h", 1, 3, s3, "1.1", "crashed", 100},
        {48 * kHour, "h", 2, 3, s3, "1.2", "crashed", 100},
        {kHour, "i", 1, 3, s3, "1.1", "crashed", 100, "beta"},
        {kHour, "j", 1, 3, s3, "1.1", "crashed", 100, "production", "ios"},
    };
}

TEST_F(Health, TableCountsEachReleaseAndBuildInTheWindow) {
    insert(fleet(sha_));
    const test::Run r = health({"--since", "24"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The first two lines are indexed right below, so a shorter output has to end the test here.
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_THAT(lines[0], HasSubstr("track production seq 3: candidate release 3 (" + short_sha(3) +
                                    ") at 10%, base release 2 (" + short_sha(2) + ")"));
    EXPECT_THAT(lines[1], HasSubstr("(the last 24 hours)"));
    using T = std::vector<std::string>;
    // Release rows begin with the role and sum up all builds; the rows under them begin with the
    // build. The base's boot times 100, 200, 250, 300, 400 have the median 250, while its build
    // 1.0 has only the first four, hence 225. For 0 failures in 5 starts the Wilson high bound is
    // 3.8415 / 8.8415 = 43.45%.
    const std::vector<T> expect = {
        {"role", "release", "sha256", "build", "installs", "starts", "healthy", "crashed",
         "unknown", "rolled_back", "failed", "95%", "interval", "unknown_rate", "boot_ms"},
        // 3 of 5 failed: Wilson 23.07% to 88.24%.
        {"candidate", "3", short_sha(3), "(all)", "3", "5", "1", "2", "1", "1", "60.00%",
         "[23.07%,", "88.24%]", "20.00%", "700"},
        {"1.1", "3", "5", "1", "2", "1", "1", "60.00%", "[23.07%,", "88.24%]", "20.00%", "700"},
        {"base", "2", short_sha(2), "(all)", "4", "5", "5", "0", "0", "0", "0.00%", "[0.00%,",
         "43.45%]", "0.00%", "250"},
        {"1.0", "3", "4", "4", "0", "0", "0", "0.00%", "[0.00%,", "48.99%]", "0.00%", "225"},
        {"1.1", "1", "1", "1", "0", "0", "0", "0.00%", "[0.00%,", "79.35%]", "0.00%", "400"},
        {"earlier", "1", short_sha(1), "(all)", "1", "1", "1", "0", "0", "0", "0.00%", "[0.00%,",
         "79.35%]", "0.00%", "50"},
        {"1.0", "1", "1", "1", "0", "0", "0", "0.00%", "[0.00%,", "79.35%]", "0.00%", "50"},
    };
    std::vector<T> got;
    // Starts at the column headings, past the two lines checked above.
    for (size_t i = 2; i < lines.size(); ++i) got.push_back(tokens(lines[i]));
    EXPECT_EQ(got, expect) << r.out;
}

TEST_F(Health, JsonHoldsTheSameFiguresAndTheWindow) {
    insert(fleet(sha_));
    // The program reads the clock itself, so its window start is only known to lie between these
    // two readings minus 24 hours. An exact comparison would fail whenever a second ticks over
    // during the run.
    const int64_t before = now_utc_s();
    const test::Run r = health({"--since", "24", "--json"});
    const int64_t after = now_utc_s();
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["track"], "production");
    EXPECT_EQ(j["seq"], 3);
    EXPECT_EQ(j["pf"], "android");
    // The 10% given to --rollout appears as 1000, that is in hundredths of a percent.
    EXPECT_EQ(j["rollout"], 1000);
    EXPECT_GE(j["since"].get<int64_t>(), before - 24 * kHour);
    EXPECT_LE(j["since"].get<int64_t>(), after - 24 * kHour);
    const nlohmann::json& rel = j["releases"];
    ASSERT_EQ(rel.size(), 3u) << r.out;
    const nlohmann::json& c = rel[0];
    EXPECT_EQ(c["role"], "candidate");
    EXPECT_EQ(c["release"], 3);
    // JSON carries the full hash, where the table cuts it to 12 digits.
    EXPECT_EQ(c["sha256"], sha(3));
    EXPECT_EQ(c["installs"], 3);
    EXPECT_EQ(c["starts"], 5);
    EXPECT_EQ(c["healthy"], 1);
    EXPECT_EQ(c["crashed"], 2);
    EXPECT_EQ(c["ended_unknown"], 1);
    EXPECT_EQ(c["rolled_back"], 1);
    // Two crashes and one roll-back make 3 failures in 5 starts.
    EXPECT_DOUBLE_EQ(c["failed_rate"].get<double>(), 0.6);
    // Taking the bounds from wilson() checks that the program passes it 3 and 5 and prints the
    // result with enough digits; the formula itself is not tested here.
    const publish::health::Interval i = publish::health::wilson(3, 5);
    EXPECT_DOUBLE_EQ(c["failed_low"].get<double>(), i.low);
    EXPECT_DOUBLE_EQ(c["failed_high"].get<double>(), i.high);
    EXPECT_DOUBLE_EQ(c["unknown_rate"].get<double>(), 0.2);
    EXPECT_EQ(c["median_boot_ms"], 700);
    // Build 1.2 was only reported 48 hours ago, so it is outside the window and absent.
    ASSERT_EQ(c["builds"].size(), 1u);
    EXPECT_EQ(c["builds"][0]["build"], "1.1");
    EXPECT_EQ(c["builds"][0]["starts"], 5);
    EXPECT_EQ(rel[1]["role"], "base");
    EXPECT_EQ(rel[1]["installs"], 4);
    EXPECT_EQ(rel[1]["builds"].size(), 2u);
    EXPECT_EQ(rel[2]["role"], "earlier");
    EXPECT_EQ(rel[2]["release"], 1);

    // Without --since every report of the track counts, the old build among them.
    const nlohmann::json all = nlohmann::json::parse(health({"--json"}).out);
    // Null tells an unlimited count apart from a window. The two 48-hour-old crashes now join the
    // candidate: 5 + 2 = 7 starts, and the second of them brings in build 1.2.
    EXPECT_TRUE(all["since"].is_null());
    EXPECT_EQ(all["releases"][0]["starts"], 7);
    EXPECT_EQ(all["releases"][0]["builds"].size(), 2u);
    EXPECT_EQ(all["releases"][0]["builds"][1]["build"], "1.2");
}

TEST_F(Health, FiguresOfOneReleaseSinceATime) {
    insert(fleet(sha_));
    // The reports are either at most 3 hours or 48 hours old, so none lies near this limit and a
    // slow run cannot change the counts.
    const int64_t day_ago = now_utc_s() - 24 * kHour;
    struct Case {
        std::string track;
        bool no_track;
        std::string pf;
        std::optional<int64_t> since;
        int r;
        uint64_t starts, failed;
    };
    // The flag after the track decides whether reports that name no track count as well: release 2
    // has 5 starts with it and 4 without. For release 3 the window holds 2 crashes and 1
    // roll-back, so 3 failures; without a limit the two old crashes make it 5 of 7. The beta and
    // ios reports show up only when asked for.
    const Case cases[] = {
        {"production", true, "android", day_ago, 3, 5, 3},
        {"production", true, "android", std::nullopt, 3, 7, 5},
        {"production", true, "android", day_ago, 2, 5, 0},
        {"production", false, "android", day_ago, 2, 4, 0},  // without the version-1 report
        {"beta", false, "android", day_ago, 3, 1, 1},
        {"production", true, "ios", day_ago, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track + " " + c.pf + " R" + std::to_string(c.r));
        const publish::health::Figures f =
            publish::health::figures_since(db_file(), {c.track, c.no_track, c.pf, c.since},
                                           {static_cast<uint64_t>(c.r), sha(c.r)});
        EXPECT_EQ(f.starts, c.starts);
        EXPECT_EQ(f.failed(), c.failed);
    }
}

TEST_F(Health, ReleasesWithoutReportsShowNoRates) {
    const nlohmann::json j = nlohmann::json::parse(health({"--json"}).out);
    // Nothing was inserted, so only the candidate and the base that the track names are listed;
    // release 1 would need a report to appear.
    ASSERT_EQ(j["releases"].size(), 2u);
    EXPECT_EQ(j["releases"][0]["starts"], 0);
    // With 0 starts the rate, its bounds and the median have no value, and null keeps them from
    // being read as 0.
    EXPECT_TRUE(j["releases"][0]["failed_rate"].is_null());
    EXPECT_TRUE(j["releases"][0]["failed_low"].is_null());
    EXPECT_TRUE(j["releases"][0]["median_boot_ms"].is_null());
    const test::Run r = health({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("every report received"));
}

TEST_F(Health, RefusesWhatItCannotCount) {
    // SQLite opens a file of zero bytes as a valid database without tables, so this case gets past
    // opening and fails at the query.
    test::write_file(path("empty.sqlite"), "");
    const std::string missing = path("none.sqlite");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Exit code 1 is for input that cannot be read, such as a missing database, table, track or
    // folder; 2 is for a wrong command line. The hours must be a whole number in range, so 0, 1.5
    // and -3 are each refused with the value quoted back.
    const Case cases[] = {
        {{"--reports", missing, "--out", out()},
         1,
         "Failed to read the reports '" + missing + "': no such file"},
        {{"--reports", path("empty.sqlite"), "--out", out()}, 1, "no such table: reports"},
        {{"--reports", db_file(), "--out", out(), "--track", "beta"},
         1,
         "it has no track beta (_tracks/beta.sig)"},
        {{"--reports", db_file(), "--out", path("nowhere")}, 1, path("nowhere")},
        {{"--reports", db_file(), "--out", out(), "--since", "0"},
         2,
         "--since needs a whole number of hours from 1 to 87600, not '0'"},
        {{"--reports", db_file(), "--out", out(), "--since", "1.5"}, 2, "not '1.5'"},
        {{"--reports", db_file(), "--out", out(), "--since", "-3"}, 2, "not '-3'"},
        {{"--reports", db_file(), "--out", out(), "--since"}, 2, "--since needs a value"},
        {{"--out", out()}, 2, "health: --reports is required"},
        {{"--reports", db_file()}, 2, "health: --out is required"},
        {{"--reports", db_file(), "--out", out(), "--track", "Bad!"}, 2, "--track needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"health"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Calls publish() because health() would add the very options that some cases leave out.
        const test::Run r = publish(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // A refusal writes to stderr alone, so a caller parsing stdout never gets half a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
}  // namespace dlaunch
