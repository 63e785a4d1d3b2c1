// The dashboard of dlaunch-serve: the pointer changes read back from the publisher's history of
// envelopes, /api/health's figures from a filled reports database, and the page itself loaded in
// headless Chromium (skipped when it is not installed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apps/programs.h"
#include "common/report_table.h"
#include "publish/health_history.h"
#include "serve/dashboard_api.h"
#include "support/test_env.h"
#include "util/track_envelope.h"

namespace dlaunch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kHour = 3600;

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The digest is the release's digit repeated 64 times, so release 3 gets "333..." and different
// releases never share one. This holds for releases 0 to 9 only. Fields not set here keep their
// defaults.
TrackEnvelope envelope(uint64_t r, uint32_t rollout, std::optional<uint64_t> base) {
    TrackEnvelope e;
    e.track = "production";
    e.release = {r, std::string(64, static_cast<char>('0' + r))};
    e.rollout = rollout;
    if (base)
        e.base = TrackEnvelope::Pointer{*base, std::string(64, static_cast<char>('0' + *base))};
    return e;
}

// The kind follows from two neighbouring envelopes and a flag that turns what would be a publish
// into a promote. Rollout decides while the release stays the same: 1000 to 5000 widens, 5000 to 0
// halts, 0 to 1000 widens again, and 0 to 0 is a resign, not a second halt. Going from 3 with base
// 2 to release 1 is a rollback, because 1 lies below the base too.
TEST(DashboardHistory, ChangeKindsFromTheEnvelopesLines) {
    const struct {
        const char* name;
        std::optional<TrackEnvelope> before;
        TrackEnvelope after;
        bool named_elsewhere;
        const char* kind;
    } cases[] = {
        {"first envelope", std::nullopt, envelope(1, 10000, {}), false, "publish"},
        {"first envelope, promoted", std::nullopt, envelope(3, 10000, {}), true, "promote"},
        {"new release staged", envelope(2, 10000, {}), envelope(3, 1000, 2), false, "publish"},
        {"new release for everyone", envelope(2, 10000, {}), envelope(3, 10000, {}), false,
         "publish"},
        {"wider", envelope(3, 1000, 2), envelope(3, 5000, 2), false, "widen"},
        {"completed", envelope(3, 5000, 2), envelope(3, 10000, {}), false, "widen"},
        {"halted after a halt resumes", envelope(3, 0, 2), envelope(3, 1000, 2), false, "widen"},
        {"narrower", envelope(3, 5000, 2), envelope(3, 1000, 2), false, "narrow"},
        {"halted", envelope(3, 5000, 2), envelope(3, 0, 2), false, "halt"},
        {"re-signed", envelope(3, 5000, 2), envelope(3, 5000, 2), false, "resign"},
        {"re-signed halt", envelope(3, 0, 2), envelope(3, 0, 2), false, "resign"},
        {"back below everyone's", envelope(3, 1000, 2), envelope(1, 10000, {}), false, "rollback"},
        {"back to the base", envelope(3, 0, 2), envelope(2, 10000, {}), true, "promote"},
        {"promoted in", envelope(2, 10000, {}), envelope(4, 2000, 2), true, "promote"},
        {"promoted over a halt", envelope(3, 0, 2), envelope(4, 10000, {}), true, "promote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(publish::health::change_kind(c.before, c.after, c.named_elsewhere), c.kind);
    }
}

// A folder the publisher wrote through every kind of change, its history files dated as the
// test says, and a reports database of the collector's table.
class Dashboard : public test::TestEnv {
  protected:
    // Builds the state the tests share by running the real publisher, then dates its history files
    // and fills the database by hand. The order of the runs fixes the sequence numbers that the
    // dates and the expected histories refer to.
    void SetUp() override {
        test::TestEnv::SetUp();
        // Read once, so that file dates, report times and the expected hours all come from the
        // same moment even when the setup runs across the turn of an hour.
        now_ = now_utc_s();
        ASSERT_EQ(publish({"keygen", "--out", path("key.pem")}).code, 0);
        for (int v = 1; v <= 3; ++v) {
            const std::string m = path("v" + std::to_string(v) + ".so");
            // Each module is the sample with one x more than the one before, which gives the three
            // releases different content.
            test::write_file(m, test::read_file(SAMPLE_ASSEMBLY) + std::string(v, 'x'));
            std::vector<std::string> args = {"--out", out(), "--version-api", std::to_string(v),
                                             "--key", key(), "--hotfix",      m};
            if (v == 1) args.insert(args.end(), {"--game", "mygame"});
            // Only release 3 is staged, so production keeps release 2 as its base; the checks on
            // the base and on widening need that.
            if (v == 3) args.insert(args.end(), {"--rollout", "10"});
            ASSERT_EQ(publish(args).code, 0);
        }
        // The first two moves give production envelopes 4 and 5, the other two give beta its 1 and
        // 2. The promotion comes after the halt and still takes release 3, the halted candidate,
        // not the base.
        const std::vector<std::vector<std::string>> moves = {
            {"rollout", "--out", out(), "--key", key(), "--to", "50"},
            {"halt", "--out", out(), "--key", key()},
            {"promote", "--out", out(), "--key", key(), "--from", "production", "--to", "beta",
             "--candidate"},
            {"rollback", "--out", out(), "--key", key(), "--track", "beta", "--to", "1"},
        };
        for (const auto& m : moves) {
            const test::Run r = publish(m);
            ASSERT_EQ(r.code, 0) << r.err;
        }
        // When each envelope was written, as hours before now.
        date("production", 1, 50);
        date("production", 2, 49);
        // The dates interleave with the reports below: the staging 6 hours ago precedes the first
        // candidate starts at 5 hours, the widening at 4 hours precedes the crashes at 3, and the
        // halt at 2 hours precedes the base's starts at 1.
        date("production", 3, 6);
        date("production", 4, 4);
        date("production", 5, 2);
        date("beta", 1, 3);
        date("beta", 2, 1);
        // Taken from the live pointer, which after the halt still names both releases, so the
        // reports carry the digests the publisher really wrote.
        sha3_ = pointer("production").release.sha256;
        sha2_ = pointer("production").base->sha256;

        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
        const std::string setup = "PRAGMA journal_mode=WAL;" + std::string(reports::schema);
        ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO reports (received, v, install_id, n, track, "
                                     "release, sha256, build, pf, outcome) "
                                     "VALUES (?,1,?,?,'production',?,?,?,'android',?)",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        // The candidate: 10 healthy starts 5 hours ago (build 1.0), then 6 crashed and 2 healthy
        // 3 hours ago (build 1.1); the base: 20 healthy starts an hour ago.
        struct Batch {
            int64_t age_h;
            int r;
            const char* build;
            const char* outcome;
            int count;
        };
        const Batch batches[] = {{5, 3, "1.0", "healthy", 10},
                                 {3, 3, "1.1", "crashed", 6},
                                 {3, 3, "1.1", "healthy", 2},
                                 {1, 2, "1.0", "healthy", 20}};
        // Numbers the 38 starts through all batches. It is also the report's n, so no pair of
        // install and n occurs twice although only 12 installs share the starts: the first row is
        // install0 with n 1, the thirteenth install0 with n 13.
        int n = 0;
        for (const Batch& b : batches) {
            for (int i = 0; i < b.count; ++i) {
                const std::string id = "install" + std::to_string(n % 12);
                // One minute into the hour puts the row clearly inside the hour that the expected
                // figures name.
                sqlite3_bind_int64(s, 1, hour_of(b.age_h) + 60);
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text; id is gone at the
                // end of each pass.
                sqlite3_bind_text(s, 2, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(s, 3, ++n);
                sqlite3_bind_int(s, 4, b.r);
                sqlite3_bind_text(s, 5, (b.r == 3 ? sha3_ : sha2_).c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 6, b.build, -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(s, 7, b.outcome, -1, SQLITE_TRANSIENT);
                EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
                // A statement that has run must be reset before it can be bound and stepped again.
                // The old bindings survive a reset, but all seven are set anew on each pass.
                sqlite3_reset(s);
            }
        }
        // Finalized first, because sqlite3_close refuses to close a connection that still has a
        // prepared statement.
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    test::Run publish(std::vector<std::string> args) {
        args.insert(args.begin(), DLAUNCH_PUBLISH);
        return test::run_program(args, dir());
    }
    // Sets the modification time of a kept envelope, which is where the history takes the time of
    // a change from. A sequence number the publisher did not write fails here rather than in a
    // later comparison.
    void date(const std::string& track, int seq, int64_t hours_ago) {
        const fs::path f = out() + "/_history/tracks/" + track + "/" + std::to_string(seq) + ".sig";
        ASSERT_TRUE(fs::exists(f)) << f;
        fs::last_write_time(f, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                   std::chrono::seconds(time_of(hours_ago)))));
    }
    TrackEnvelope pointer(const std::string& track) {
        return publish::health::read_envelope_file(out() + "/_tracks/" + track + ".sig")
            .value_or(TrackEnvelope{});
    }
    // The start of the hour `hours_ago` hours before now, and a time inside it.
    int64_t hour_of(int64_t hours_ago) const { return (now_ - hours_ago * kHour) / kHour * kHour; }
    // Ten minutes past the hour. With now_ at 100000, hour_of(2) is (100000 - 7200) / 3600 * 3600
    // = 90000 and time_of(2) is 90600. For one hour or more the result is always in the past.
    int64_t time_of(int64_t hours_ago) const { return hour_of(hours_ago) + 600; }
    // Calls the API function directly, with the fixture's own time, so the expected hours don't
    // depend on when a server answers. The 72 hours reach back past the oldest envelope.
    nlohmann::json api() {
        return nlohmann::json::parse(serve::health_api(db_file(), out() + "/", now_, 72));
    }
    std::string out() { return path("root/android"); }
    std::string key() { return path("key.pem"); }
    std::string db_file() { return path("reports.sqlite"); }

    int64_t now_ = 0;
    std::string sha2_, sha3_;
};

TEST_F(Dashboard, HistoryMarksEachChangeOfThePublisher) {
    const struct {
        const char* track;
        std::vector<std::string> kinds;
    } cases[] = {
        {"production", {"publish", "publish", "publish", "widen", "halt"}},
        {"beta", {"promote", "rollback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        const std::vector<publish::health::Change> h =
            publish::health::track_history(out() + "/", c.track);
        std::vector<std::string> kinds;
        for (const auto& change : h) kinds.push_back(change.kind);
        EXPECT_EQ(kinds, c.kinds);
        // Sequence numbers rising from 1 show that the history is ordered oldest first and has no
        // gaps.
        for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].envelope.seq, i + 1);
    }
    // Each is dated by its file; the live envelope is the last one kept.
    const auto h = publish::health::track_history(out() + "/", "production");
    // Stops the test before h[4] is used on a history that is too short.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[4].time, time_of(2));
    EXPECT_EQ(h[4].envelope.rollout, 0u);
    EXPECT_EQ(test::read_file(out() + "/_history/tracks/production/5.sig"),
              test::read_file(out() + "/_tracks/production.sig"));
    // A re-sign keeps a new envelope that changes nothing.
    ASSERT_EQ(publish({"resign", "--out", out(), "--key", key()}).code, 0);
    // The resign named no track, yet beta gained a last envelope by it, so the command reaches
    // more than production.
    EXPECT_EQ(publish::health::track_history(out() + "/", "beta").back().kind, "resign");
}

TEST_F(Dashboard, ApiHealthHoldsPointersFiguresHoursAndHistory) {
    const nlohmann::json j = api();
    EXPECT_EQ(j["now"], now_);
    EXPECT_EQ(j["hours"], 72);
    ASSERT_EQ(j["tracks"].size(), 2u);
    // The checks rely on the tracks' order in the answer, beta before production.
    const nlohmann::json& beta = j["tracks"][0];
    const nlohmann::json& prod = j["tracks"][1];
    EXPECT_EQ(beta["track"], "beta");
    EXPECT_EQ(beta["candidate"]["release"], 1);
    EXPECT_EQ(prod["track"], "production");
    EXPECT_EQ(prod["seq"], 5);
    EXPECT_EQ(prod["rollout"], 0);
    // Compares the whole object, so an extra or missing member fails as well as a wrong value. The
    // halt has set the rollout to 0 but left candidate and base in place.
    EXPECT_EQ(prod["candidate"], (nlohmann::json{{"release", 3}, {"sha256", sha3_}}));
    EXPECT_EQ(prod["base"], (nlohmann::json{{"release", 2}, {"sha256", sha2_}}));
    // Twenty characters is the length of YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(prod["expires"].get<std::string>().size(), 20u);
    // The window starts 72 hours back even though the candidate was staged only 6 hours ago.
    EXPECT_EQ(prod["since"], now_ - 72 * kHour);

    // health --json's figures, and hour by hour: the candidate 10 starts then 8 with 6 failed.
    const nlohmann::json& candidate = prod["releases"][0];
    EXPECT_EQ(candidate["role"], "candidate");
    // 10 starts five hours ago and 6 + 2 three hours ago make 18; 6 of them crashed, a rate of one
    // third.
    EXPECT_EQ(candidate["starts"], 18);
    EXPECT_EQ(candidate["crashed"], 6);
    EXPECT_NEAR(candidate["failed_rate"].get<double>(), 6.0 / 18, 1e-9);
    // Reduces each hour to its time, starts and failures, and passes over hours without starts, so
    // a comparison names only the hours that matter.
    auto points = [](const nlohmann::json& hours) {
        std::vector<std::pair<int64_t, std::pair<int, int>>> out;
        for (const auto& h : hours)
            if (h["starts"] > 0)
                out.push_back({h["hour"], {h["starts"].get<int>(), h["failed"].get<int>()}});
        return out;
    };
    using P = std::vector<std::pair<int64_t, std::pair<int, int>>>;
    EXPECT_EQ(points(candidate["hours"]), (P{{hour_of(5), {10, 0}}, {hour_of(3), {8, 6}}}));
    // Index 1 is already the hour three back: the hour between the two batches had no starts and
    // has no entry.
    const nlohmann::json& h3 = candidate["hours"][1];
    EXPECT_EQ(h3["hour"], hour_of(3));
    // 6 failures in 8 starts are 0.75, and the bounds must lie strictly on either side of it.
    EXPECT_LT(h3["failed_low"].get<double>(), 0.75);
    EXPECT_GT(h3["failed_high"].get<double>(), 0.75);
    ASSERT_EQ(candidate["builds"].size(), 2u);
    EXPECT_EQ(candidate["builds"][0]["build"], "1.0");
    // The two builds split the candidate's hours between them: 1.0 has just the 10 healthy starts,
    // 1.1 just the 8 later ones.
    EXPECT_EQ(points(candidate["builds"][0]["hours"]), (P{{hour_of(5), {10, 0}}}));
    EXPECT_EQ(points(candidate["builds"][1]["hours"]), (P{{hour_of(3), {8, 6}}}));
    const nlohmann::json& base = prod["releases"][1];
    EXPECT_EQ(base["role"], "base");
    EXPECT_EQ(points(base["hours"]), (P{{hour_of(1), {20, 0}}}));

    // The pointer's changes at their times.
    ASSERT_EQ(prod["history"].size(), 5u);
    EXPECT_EQ(prod["history"][4], (nlohmann::json{{"seq", 5},
                                                  {"time", time_of(2)},
                                                  {"kind", "halt"},
                                                  {"release", 3},
                                                  {"rollout", 0},
                                                  {"base", 2}}));
    EXPECT_EQ(prod["history"][3]["kind"], "widen");
    // The publisher was told 50, a percentage; the envelope and the API hold it in basis points,
    // 5000.
    EXPECT_EQ(prod["history"][3]["rollout"], 5000);

    // A shorter window leaves the older hours out.
    const nlohmann::json recent =
        nlohmann::json::parse(serve::health_api(db_file(), out() + "/", now_, 4));
    // The cut holds whatever the minute of the hour. The later batch is at most 3 hours, 58
    // minutes and 59 seconds old, so its 6 + 2 starts stay; the earlier one is at least 4 hours
    // and 59 minutes old and drops out.
    EXPECT_EQ(recent["tracks"][1]["releases"][0]["starts"], 8);
}

TEST_F(Dashboard, ServesThePageAndTheApiOnly) {
    test::ServeProcess serve({"--reports", db_file(), "--content", out()}, dir());
    // An empty address means the server did not come up; its first line and its error output are
    // then the only clue.
    ASSERT_FALSE(serve.address().empty()) << serve.first_line() << serve.err();
    const test::HttpReply page = test::http_get(serve.port(), "/dashboard");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.header("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_THAT(page.body, HasSubstr("/dashboard/dashboard.js"));
    EXPECT_THAT(page.body, Not(HasSubstr("http")));  // no outside address
    EXPECT_EQ(test::http_get(serve.port(), "/dashboard/dashboard.js").status, 200);
    EXPECT_EQ(test::http_get(serve.port(), "/dashboard/dashboard.css").status, 200);
    const test::HttpReply health = test::http_get(serve.port(), "/api/health?hours=24");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body)["hours"], 24);
    // 0 and 8761 fall outside the accepted range, x is no number, and 012 has a leading zero,
    // which must be refused and not read as 12.
    for (const char* bad : {"0", "8761", "x", "012"})
        EXPECT_EQ(test::http_get(serve.port(), std::string("/api/health?hours=") + bad).status, 400)
            << bad;
    // This file exists, as the setup has dated it, so the 404 shows that the content folder feeds
    // the API without being served itself.
    EXPECT_EQ(test::http_get(serve.port(), "/_history/tracks/production/1.sig").status, 404);

    const test::Run lone = test::run_program({DLAUNCH_SERVE, "--content", out()}, dir());
    EXPECT_EQ(lone.code, 2);
    EXPECT_THAT(lone.err, HasSubstr("--content needs --reports"));
}

// chromium from DLAUNCH_CHROMIUM, else the first on PATH; empty when there is none.
std::string find_chromium() {
    // A variable that is set but empty counts as not set. A path given this way is returned
    // without a check that it can be run.
    if (const char* set = std::getenv("DLAUNCH_CHROMIUM"); set && *set) return set;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    // Walks the colon-separated entries. For "/usr/bin:/bin" start goes 0, 9, 14, and 14 is past
    // the size of 13, which ends the loop. After the last entry find gives npos, which min turns
    // into the size.
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/chromium";
        // An empty entry is passed over; it would otherwise turn into "/chromium" in the root
        // folder.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

TEST_F(Dashboard, PageShowsTracksReleasesAndTheHaltInHeadlessChromium) {
    const std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (./run deps installs it; or set "
                        "DLAUNCH_CHROMIUM): the page was not loaded";
    test::ServeProcess serve({"--reports", db_file(), "--content", out()}, dir());
    ASSERT_FALSE(serve.address().empty()) << serve.first_line() << serve.err();
    // One run yields both the screenshot and, on standard output, the finished page as text.
    // Logging to stderr is what makes the check for console lines below mean something, and the
    // virtual time budget gives the page's scripts and requests time to finish before the dump.
    // The profile lives in the test's folder, so no earlier run affects this one.
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + path("chromium-profile"),
                                     "--enable-logging=stderr",
                                     "--v=0",
                                     "--window-size=1280,1500",
                                     "--virtual-time-budget=5000",
                                     "--screenshot=" + std::string(DASHBOARD_SCREENSHOT),
                                     "--dump-dom",
                                     serve.address() + "dashboard"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    const test::Run r = test::run_program(args, dir());
    ASSERT_EQ(r.code, 0) << r.err;
    // Every console line (an error, an uncaught exception, a refused load) is a fault.
    EXPECT_THAT(r.err, Not(HasSubstr(":CONSOLE"))) << r.err;
    // Checked ahead of the texts: a page that never reached this state explains every miss after
    // it.
    EXPECT_THAT(r.out, HasSubstr("data-state=\"ready\"")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("track production"));
    EXPECT_THAT(r.out, HasSubstr("track beta"));
    EXPECT_THAT(r.out, HasSubstr("candidate: release 3 (" + sha3_.substr(0, 12) + ")"));
    EXPECT_THAT(r.out, HasSubstr("base: release 2 (" + sha2_.substr(0, 12) + ")"));
    EXPECT_THAT(r.out, HasSubstr("class=\"mark mark-halt\""));
    EXPECT_THAT(r.out, HasSubstr("<td>widen 50%</td>"));
    EXPECT_THAT(r.out, HasSubstr("<td>promote 3</td>"));
    EXPECT_THAT(r.out, HasSubstr("18 starts by"));
    EXPECT_TRUE(fs::exists(DASHBOARD_SCREENSHOT));
    // Stopped before its output is read, so the log being searched is complete.
    serve.stop(SIGTERM);
    // Only the page's own addresses were asked for.
    EXPECT_THAT(serve.out(), HasSubstr("GET /api/health 200"));
    // A script, style sheet or icon that the page asks for and the server lacks would show up
    // here, even if the page looked right.
    EXPECT_THAT(serve.out(), Not(HasSubstr(" 404")));
}

}  // namespace
}  // namespace dlaunch
