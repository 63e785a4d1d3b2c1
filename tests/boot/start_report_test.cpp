// The start reports: the event of each outcome as the collector's table reads it, a crash or an
// unknown end reported at the next start for the release it belonged to, the counter across
// restarts, the queue's bounds and its torn values, nothing without report_url; and the sender
// against the scripted transport: what each answer does to the events, the request cap, the pacing.
#include "boot/start_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "boot/boot_env.h"
#include "boot/release_book.h"
#include "boot/report_queue.h"
#include "boot/report_sender.h"
#include "common/report_table.h"
#include "engine/host_bridge.h"
#include "engine/key_value_store.h"
#include "net/retry_after.h"
#include "util/backoff.h"

namespace dlaunch {
namespace {

using nlohmann::json;
// Its origin, scheme and host, matters as well as the full address: one test holds another path on
// the same origin and expects the sender to wait.
constexpr const char* kUrl = "http://collect.test/report";

// Each test gets the settings with report_url and an empty store in folder "base". The store is
// the only thing the parent and the forked children share, so whatever a test learns about an
// earlier start has to come through it.
class StartReportTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
        settings({{"report_url", kUrl}});
        use_folder("base");
    }
    void TearDown() override {
        // The shared store outlives the fixture object unless it is dropped here, and the next
        // test would then begin with this one's connection.
        engine::KeyValueStore::set_shared(nullptr);
        BootEnv::TearDown();
    }
    // Called again inside a test, this replaces what SetUp installed; an empty map therefore takes
    // report_url away.
    static void settings(const std::map<std::string, std::string>& s) {
        engine::HostBridge::install_settings(std::string(engine::host_config_class), s);
    }
    // A fresh connection: a forked child must not use its parent's.
    void use_folder(const std::string& folder) {
        // The folder has to exist before the store opens its file in it. The persistent data path
        // and the shared store are switched together, so that code using either of them works in
        // the same folder.
        std::filesystem::create_directories(path(folder));
        engine::App::set_persistent_data_path(path(folder));
        engine::KeyValueStore::set_shared(std::make_shared<engine::KeyValueStore>(
            path(folder + "/") + std::string(engine::KeyValueStore::default_file)));
    }
    // Looks the shared store up at each call, so it follows use_folder; a reference kept across
    // use_folder would still mean the former store.
    static engine::KeyValueStore& store() { return engine::KeyValueStore::shared(); }
    // Has the length of a SHA-256 in hex, and the letters a to f used by the tests are hex digits
    // too.
    static std::string digest(char c) { return std::string(64, c); }
    // A start of release `c` (number `r` on track "live") as the loader makes it.
    static void start_release(char c, uint64_t r, const std::string& refused = {}) {
        // The 7 comes back as envelope_seq and r as the number of the release that boots.
        ReleaseOrigin o{"live", "game", 7, r, 5000, 1234};
        // A non-empty `refused` turns this into a fallback start: `c` is booted with number r,
        // while the refused digest gets number r + 1. With c = 'a', r = 1 and refused =
        // digest('f'), the event must name release 2 and booted_release 1.
        start_report::Chosen ch{digest(c), o, !refused.empty(), refused, r + 1};
        ch.bytes_downloaded = 100;
        ch.bytes_saved_by_patches = 40;
        ch.files_fetched = 3;
        ch.roots = {{"http://a/", 1}, {"http://b/", 2}};
        start_report::release_chosen(ch);
        const std::string m = "manifest " + digest(c);
        ReleaseBook::begin_start(digest(c), "v", Bytes(m.begin(), m.end()), o);
    }
    // json::parse throws on broken text, so a torn value that report_queue::all let through would
    // fail the calling test here.
    static std::vector<json> queued() {
        std::vector<json> out;
        for (const report_queue::Item& i : report_queue::all(store()))
            out.push_back(json::parse(i.json));
        return out;
    }
};

TEST_F(StartReportTest, EveryOutcomeIsReportedForItsStartAndRelease) {
    // The rows run in order and share one store, so row i is start number i + 1. A release of 0
    // marks a start that ended before any release was chosen.
    struct Row {
        const char* name;
        char release;
        std::function<void()> run;  // in a child process, after start_report::begin
        const char* outcome;
        bool has_release;
    } const rows[] = {
        {"healthy", 'a', [] { start_release('a', 1), ReleaseBook::mark_healthy(); }, "healthy",
         true},
        {"stopped cleanly", 'b', [] { start_release('b', 2), ReleaseBook::take_back_try(); },
         "stopped", true},
        {"a failed boot step", 'c', [] { start_release('c', 3), ReleaseBook::fail_start(); },
         "crashed", true},
        {"crashed in the entry point", 'd', [] { start_release('d', 4), raise(SIGSEGV); },
         "crashed", true},
        {"killed", 'e', [] { start_release('e', 5), raise(SIGKILL); }, "ended_unknown", true},
        {"a version error", 0, [] { start_report::error_shown(1); }, "version_error", false},
        {"killed at the network error", 0, [] { start_report::error_shown(0), raise(SIGKILL); },
         "net_error", false},
        {"ended at the storage error", 0, [] { start_report::error_shown(2), std::_Exit(0); },
         "storage_full", false},
        {"killed before any release", 0, [] { raise(SIGKILL); }, "ended_unknown", false},
        {"rolled back", 'f', [] { start_release('a', 1, digest('f')); }, "rolled_back", true},
    };
    // Every pass is one whole process life. An end that the child could not record itself, such as
    // a SIGKILL, stays in the store as an open event until the begin() of the next row's child
    // settles it; the last row is settled by the begin() after the loop.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The predicate accepts any exit status because some rows die by a signal and others
        // return. The closing std::_Exit(0) is needed for those that return, since a death test
        // fails when its statement runs to the end; it also skips destructors and exit handlers,
        // so no orderly shutdown adds anything to the store.
        EXPECT_EXIT(
            {
                use_folder("base");
                start_report::begin();
                row.run();
                std::_Exit(0);
            },
            [](int) { return true; }, "");
    }
    // The next start settles the last one.
    start_report::begin();
    const std::vector<json> events = queued();
    // Must stop the test on a mismatch, since the code below indexes events by row.
    ASSERT_EQ(events.size(), std::size(rows));
    const std::string id = events[0]["install_id"];
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const json& e = events[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(e["n"], i + 1);
        EXPECT_EQ(e["install_id"], id);
        EXPECT_EQ(e["outcome"], row.outcome);
        EXPECT_EQ(e["v"], 1);
        EXPECT_TRUE(e["time"].is_number_integer());
        // Without a release the fields about it are null rather than absent or zero, and the
        // comparisons below would have nothing to match.
        if (!row.has_release) {
            EXPECT_TRUE(e["sha256"].is_null());
            EXPECT_TRUE(e["path"].is_null());
            continue;
        }
        EXPECT_EQ(e["sha256"], digest(row.release));
        EXPECT_EQ(e["track"], "live");
        EXPECT_EQ(e["envelope_seq"], 7);
        EXPECT_EQ(e["in_rollout"], true);
        EXPECT_EQ(e["bytes_downloaded"], 100);
        EXPECT_EQ(e["bytes_saved_by_patches"], 40);
        EXPECT_EQ(e["files_fetched"], 3);
        EXPECT_EQ(e["roots"], json::parse(R"({"http://a/":1,"http://b/":2})"));
        // The event is about the release that was refused: sha256 is the digest of 'f' and release
        // is 2, while booted_release 1 is the one that ran in its place. In the other rows
        // booted_release is null, as the chosen release is also the one that booted.
        if (std::string(row.outcome) == "rolled_back") {
            EXPECT_EQ(e["path"], "fallback");
            EXPECT_EQ(e["release"], 2);  // the refused one
            EXPECT_EQ(e["booted_release"], 1);
        } else {
            EXPECT_EQ(e["path"], "online");
            EXPECT_TRUE(e["booted_release"].is_null());
        }
    }
    // This start is open, not queued, with the next number; clearing the cache keeps the count.
    EXPECT_EQ(StartReport::from_json(store().get("report.open", ""))->n, std::size(rows) + 1);
    // The ten rows used numbers 1 to 10, so this start holds 11, and report.n must still read "11"
    // after the cache is cleared. A count that started over would give two starts of one install
    // the same number.
    ReleaseBook::forget_all();
    EXPECT_EQ(store().get("report.n", ""), std::to_string(std::size(rows) + 1));
}

TEST_F(StartReportTest, TheEventIsWhatTheCollectorsTableTakes) {
    // The fields that can be null, such as booted_release, are all given a value here, because a
    // null would fail the type checks below. The outcome is a rollback since that is the case in
    // which booted_release has a meaning.
    StartReport e;
    e.install_id = std::string(32, 'a');
    e.n = 9;
    e.track = "live";
    e.envelope_seq = 3;
    e.release = 4;
    e.sha256 = digest('b');
    e.in_rollout = false;
    e.build = "v1.2.0";
    e.pf = "android";
    e.outcome = "rolled_back";
    e.path = "fallback";
    e.booted_release = 2;
    e.boot_ms = 1500;
    e.bytes_downloaded = 5;
    e.time = 1700000000;
    e.roots = {{"http://a/", 0}, {"http://b/", 2}};
    const json j = json::parse(e.to_json());
    // Every field of the table, with its type, and nothing else.
    EXPECT_EQ(j.size(), std::size(reports::fields));
    // Together with the equal sizes above, finding each table name in the event proves that the
    // two sets of fields match. A field added on one side only fails here.
    for (const reports::Field& f : reports::fields) {
        SCOPED_TRACE(std::string(f.name));
        ASSERT_TRUE(j.contains(f.name));
        const json& v = j[std::string(f.name)];
        if (f.kind == reports::Kind::text) {
            ASSERT_TRUE(v.is_string());
            EXPECT_LE(v.get<std::string>().size(), f.max_bytes);
        } else if (f.kind == reports::Kind::boolean) {
            EXPECT_TRUE(v.is_boolean());
        } else if (f.kind == reports::Kind::counts) {
            ASSERT_TRUE(v.is_object());
            EXPECT_LE(v.dump().size(), f.max_bytes);
            for (const auto& [name, n] : v.items()) EXPECT_TRUE(n.is_number_unsigned()) << name;
        } else {
            ASSERT_TRUE(v.is_number_integer());
            EXPECT_GE(v.get<int64_t>(), f.min);
            EXPECT_LE(v.get<int64_t>(), f.max);
        }
    }
    EXPECT_NE(std::find(std::begin(reports::outcomes), std::end(reports::outcomes),
                        j["outcome"].get<std::string>()),
              std::end(reports::outcomes));
    // Comparing the serialized text covers all fields at once: one that from_json forgot to read
    // would come back with its default and change the text.
    const std::optional<StartReport> back = StartReport::from_json(e.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json(), e.to_json());
    // The samples include text cut off in the middle, valid JSON that is not an object, another
    // version and a number of the wrong type. Each must give an empty optional and not an
    // exception, since begin() reads such text from the store.
    for (const char* torn : {"", "{\"v\":1,\"install_id\":\"a", "[]", "{\"v\":2}",
                             "{\"v\":1,\"install_id\":\"a\",\"n\":\"x\"}"}) {
        SCOPED_TRACE(torn);
        EXPECT_FALSE(StartReport::from_json(torn));
    }
}

TEST_F(StartReportTest, TheQueueKeepsTheNewestWithinItsBounds) {
    // The size row works out as follows: 256 KiB is 262144 bytes and an event takes about 10237,
    // so 25 events (some 255900 bytes) fit and a 26th does not.
    struct Row {
        const char* name;
        size_t events, bytes_each;
        size_t kept;
    } const rows[] = {
        {"under both bounds", 10, 100, 10},
        {"past 64 events", 70, 100, 64},
        {"past 256 KiB", 30, 10 * 1024, 25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder of its own gives each row an empty queue; the numbers start at 1 again and
        // would otherwise meet the events of the row before.
        use_folder(row.name);
        // Taking 20 off the padding leaves room for the JSON around it, 15 bytes plus the digits
        // of n, so an event stays just under bytes_each.
        for (size_t n = 1; n <= row.events; ++n)
            report_queue::push(store(), n,
                               "{\"n\":" + std::to_string(n) + ",\"pad\":\"" +
                                   std::string(row.bytes_each - 20, 'x') + "\"}");
        const std::vector<json> q = queued();
        ASSERT_EQ(q.size(), row.kept);
        // The oldest go first: with 70 events and 64 kept the queue runs from 7 to 70, and with 30
        // and 25 kept from 6 to 30.
        EXPECT_EQ(q.front()["n"], row.events - row.kept + 1);
        EXPECT_EQ(q.back()["n"], row.events);
    }
    // The same start queued twice goes out once.
    use_folder("twice");
    report_queue::push(store(), 5, "{\"n\":5}");
    report_queue::push(store(), 5, "{\"n\":5}");
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(StartReportTest, ATornValueIsDroppedAndTheRestKept) {
    report_queue::push(store(), 1, "{\"n\":1}");
    report_queue::push(store(), 3, "{\"n\":3}");
    // Written past push(), under the key that start 2 would have. The zero padding makes the text
    // order of the keys the order of the numbers, so the torn value lies between two good ones and
    // reading must go on after it.
    store().set("report.queue.00000000000000000002", "{\"n\":2,\"outco");
    const std::vector<json> q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]["n"], 1);
    EXPECT_EQ(q[1]["n"], 3);
    EXPECT_EQ(report_queue::all(store()).size(), 2u);
    // A torn open event is dropped; the next start still counts on.
    store().set("report.n", "4");
    store().set("report.open", "{\"v\":1,\"inst");
    // The number comes from report.n and not from the open event, so 4 becomes 5 although the
    // event is unreadable. Nothing is queued for the torn start, and the queue stays at two.
    start_report::begin();
    EXPECT_EQ(queued().size(), 2u);
    EXPECT_EQ(StartReport::from_json(store().get("report.open", ""))->n, 5u);
}

TEST_F(StartReportTest, WithoutReportUrlNothingIsQueuedNorSent) {
    settings({});
    start_report::begin();
    start_release('a', 1);
    ReleaseBook::mark_healthy();
    start_report::error_shown(1);
    // The prefix covers the counter, the open event and the queue, so not even a number is used up
    // while reporting is off.
    EXPECT_TRUE(store().keys_with_prefix("report.").empty());
    EXPECT_EQ(http_->count(), 0u);
}

class ReportSenderTest : public StartReportTest {
  protected:
    // Numbers start at 1 on every call, so a second call replaces events of the same number that
    // are still queued instead of adding to them.
    void queue(size_t count, size_t pad = 0) {
        for (size_t n = 1; n <= count; ++n)
            report_queue::push(
                store(), n,
                "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}");
    }
    // Status 0 stands for a request that got no HTTP answer at all. The sender takes notice only
    // at its next step(), and its pauses count from the time passed to that step.
    static void answer(engine::FakeHttpRequest& r, int32_t status) {
        r.status = status;
        if (status >= 200 && status < 300)
            r.succeed();
        else if (status == 0)
            r.fail(engine::HttpResult::connection_error, "Connection refused");
        else
            r.fail(engine::HttpResult::protocol_error, "HTTP " + std::to_string(status));
    }
    ReportSender sender_{kUrl};
};

TEST_F(ReportSenderTest, TheAnswerDecidesWhatBecomesOfTheEvents) {
    struct Row {
        int32_t status;
        ReportSender::Verdict verdict;
    } const rows[] = {
        {200, ReportSender::Verdict::sent},    {204, ReportSender::Verdict::sent},
        {299, ReportSender::Verdict::sent},    {400, ReportSender::Verdict::dropped},
        {413, ReportSender::Verdict::dropped}, {499, ReportSender::Verdict::dropped},
        {408, ReportSender::Verdict::kept},    {429, ReportSender::Verdict::kept},
        {500, ReportSender::Verdict::kept},    {503, ReportSender::Verdict::kept},
        {0, ReportSender::Verdict::kept},      {301, ReportSender::Verdict::kept},
    };
    // Any 2xx counts as sent. A 4xx drops the events, except 408 and 429, which keep them as do
    // 5xx, a redirect and a failed connection.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(ReportSender::verdict(row.status), row.verdict);
    }
    // 500 keeps them, then 204 removes them; 400 drops what came after.
    queue(2);
    sender_.step(0, store());
    ASSERT_EQ(http_->count(), 1u);
    // This reference is used again after two more requests, so the transport has to keep its
    // earlier request objects in place.
    engine::FakeHttpRequest& first = http_->last();
    EXPECT_EQ(first.method, engine::FakeHttpRequest::Method::post_body);
    EXPECT_EQ(first.url, kUrl);
    EXPECT_EQ(first.content_type, "application/json");
    EXPECT_EQ(json::parse(first.body),
              json::parse("[{\"n\":1,\"pad\":\"\"},{\"n\":2,\"pad\":\"\"}]"));
    answer(first, 500);
    sender_.step(10, store());
    EXPECT_EQ(queued().size(), 2u);
    // The downloads' pacing: 1 s after the first failure, then 2 s.
    sender_.step(1009, store());
    EXPECT_EQ(http_->count(), 1u);
    sender_.step(1010, store());
    ASSERT_EQ(http_->count(), 2u);
    // A failed connection counts as a failure in the same row as the 500: it is seen at 1020, and
    // the doubled pause of 2000 ms makes 3020 the first time to send.
    answer(http_->last(), 0);
    sender_.step(1020, store());
    sender_.step(3019, store());
    EXPECT_EQ(http_->count(), 2u);
    sender_.step(3020, store());
    ASSERT_EQ(http_->count(), 3u);
    // The retry carries the same events in the same order, so the failures neither lost nor
    // changed any.
    EXPECT_EQ(http_->last().body, first.body);
    answer(http_->last(), 204);
    sender_.step(3030, store());
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(sender_.sending());
    // A success resets the pacing: the next failure waits 1 s again.
    report_queue::push(store(), 3, "{\"n\":3}");
    sender_.step(3040, store());
    answer(http_->last(), 503);
    sender_.step(3050, store());
    // Seen at 3050 plus 1000 ms; without the reset by the 204 the pause would have gone on growing
    // from 2 s.
    EXPECT_EQ(sender_.next_try_ms(), 4050);
    sender_.step(4050, store());
    answer(http_->last(), 400);
    sender_.step(4060, store());
    EXPECT_TRUE(queued().empty());
    // The five requests went out at 0, 1010, 3020, 3040 and 4050.
    EXPECT_EQ(http_->count(), 5u);
}

TEST_F(ReportSenderTest, ARetryAfterOfTheCollectorHoldsItsNextTryAndAnyHoldOfItsOriginDoes) {
    Backoff::set_uniform([] { return 0.0; });  // the backoff's first pause is 800 ms
    // The holds are shared by the whole process, so they are cleared here and at the end; a
    // leftover one for this origin would delay the first request.
    origin_holds().clear();
    // Only 503 and 429 have their header heeded, in seconds: "2" gives 2000 ms. Text that is no
    // number, a zero, or the header on a 500 leaves the backoff's 800 ms. The value is capped:
    // "100000" would be 100000000 ms but gives 600000.
    struct Row {
        int32_t status;
        const char* retry_after;
        int64_t next_try_in_ms;
    } const rows[] = {
        {503, "120", 120000}, {429, "2", 2000}, {503, "soon", 800},
        {500, "120", 800},    {503, "0", 800},  {429, "100000", 600000},
    };
    // The clock runs on through the rows and never back. The first row ends at 120010, where the
    // second begins, so no hold of an earlier row reaches into a later one.
    int64_t t = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.status << " " << row.retry_after);
        queue(1);
        sender_.step(t, store());
        ASSERT_TRUE(sender_.sending());
        engine::FakeHttpRequest& r = http_->last();
        r.retry_after = row.retry_after;
        answer(r, row.status);
        sender_.step(t + 10, store());
        EXPECT_EQ(sender_.next_try_ms(), t + 10 + row.next_try_in_ms);
        sender_.step(t + 10 + row.next_try_in_ms, store());
        ASSERT_TRUE(sender_.sending());
        // The success empties the queue and resets the backoff, which is why each row can expect
        // the first pause again.
        answer(http_->last(), 204);
        t += 10 + row.next_try_in_ms;
        sender_.step(t, store());
        EXPECT_TRUE(queued().empty());
    }
    // Held by the downloads (the collector shares an origin with them): nothing goes out.
    origin_holds().hold("http://collect.test/other?m=3", 30000, t, 600000);
    // The held address differs from the sender's in path and query, so the wait shows that holds
    // go by origin. The sender itself has had no failure since its last success.
    queue(1);
    sender_.step(t, store());
    EXPECT_FALSE(sender_.sending());
    EXPECT_EQ(sender_.next_try_ms(), t + 30000);
    sender_.step(t + 30000, store());
    EXPECT_TRUE(sender_.sending());
    // The fixed value is global too and would otherwise set the pauses of later tests.
    Backoff::set_uniform(nullptr);
    origin_holds().clear();
}

TEST_F(ReportSenderTest, ARequestCarriesAtMost64KiB) {
    // Each event is a little over 3000 bytes, so at most 21 fit into 65536 bytes and 50 events
    // need at least three requests.
    queue(50, 3000);
    std::vector<int64_t> sent;
    // Ends once nothing is in flight and the queue is empty. The limit of 100 steps keeps a sender
    // that makes no progress from hanging the test; the count of sent events then fails instead.
    for (int64_t t = 0; t < 100 && !(t > 0 && !sender_.sending() && queued().empty()); ++t) {
        sender_.step(t, store());
        if (sender_.sending()) {
            engine::FakeHttpRequest& r = http_->last();
            EXPECT_LE(r.body.size(), report_queue::max_request_bytes);
            for (const json& e : json::parse(r.body)) sent.push_back(e["n"]);
            answer(r, 204);
        }
    }
    EXPECT_GE(http_->count(), 3u);
    ASSERT_EQ(sent.size(), 50u);
    // Every event went out exactly once and in order, also across the borders between requests.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], int64_t(i) + 1);
}

}  // namespace
}  // namespace dlaunch
