#include "net/ufile_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/e_ini.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/frame_loop.h"
#include "engine/host_bridge.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/testing/fault_file_backend.h"
#include "engine/worker_pool.h"
#include "io/ufile_item.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/error_records.h"
#include "runtime/service_env.h"
#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Item = std::shared_ptr<Ufile_item>;

// An entry's address is this prefix with the cache name joined straight on, so the closing slash
// is needed.
constexpr const char* kCdn = "http://cdn.test/android/";

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// An entry whose length and digest are those of `content`.
Item entry(const std::string& name, const std::string& content) {
    return std::make_shared<Ufile_item>(name, Eutil::md5_bytes(bytes_of(content)),
                                        static_cast<int32_t>(content.size()));
}

// Serves both as the file name under the content root and as the last part of the address. The
// digest is taken as it is spelled, so an entry with an upper-case digest has an upper-case name
// in both places.
std::string cache_name(const Ufile_item& f) {
    return f.name + "_" + f.md5;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for a negative char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Comparison steps for customLoadItem.
Fn_load_item answer_present() {
    // Code 0 with bytes means present. The bytes are deliberately not the entry's content: the
    // group takes the comparison's word and does not check length or digest again.
    return Fn_load_item([](const Item& f, const Fn_load_check& complete) {
        complete(cache_name(*f), std::make_shared<Bytes>(bytes_of("local " + f->name)), 0);
    });
}
Fn_load_item answer_missing() {
    // Null bytes with a negative code mean that the entry has to be downloaded.
    return Fn_load_item([](const Item& f, const Fn_load_check& complete) {
        complete(cache_name(*f), nullptr, -1);
    });
}

// The started service layer with the scripted transport, the manager's own retries off (a
// failed transfer reaches the group at once) and a content root.
class UfileGroupTest : public test::ServiceEnv {
  protected:
    void SetUp() override {
        ServiceEnv::SetUp();
        // Cache writes run inline, their ends told at the frame's end.
        engine::WorkerPool::set_workers(0);
        http_ = std::make_shared<engine::FakeHttpTransport>();
        engine::set_http(http_);
        E_api::init();
        ASSERT_NE(E_api::loader, nullptr);
        E_api::loader->retry = 0;
        E_ini::cdn_pf = kCdn;
    }
    void TearDown() override {
        engine::set_http(nullptr);
        ServiceEnv::TearDown();
    }

    static void frames(int n) {
        for (int i = 0; i < n; ++i) engine::FrameLoop::shared().frame();
    }

    // Runs frames until a request for `url` is running; null when none starts.
    engine::FakeHttpRequest* started(const std::string& url) {
        // Looks before it runs a frame, so a request already running is returned without moving
        // time or the queue. Several frames may be needed because the manager starts one request
        // per frame. Of two running requests with the same address the first is returned, and once
        // that one has ended, the other.
        for (int i = 0; i < 10; ++i) {
            for (engine::FakeHttpRequest* r : http_->running())
                if (r->url == url) return r;
            frames(1);
        }
        return nullptr;
    }

    // Serves `body` at `url` once its request runs, then lets the manager report it.
    void serve(const std::string& url, const std::string& body) {
        engine::FakeHttpRequest* r = started(url);
        // ASSERT_NE leaves only this helper; the test that called it goes on to its next line.
        ASSERT_NE(r, nullptr) << "no request for " << url;
        r->succeed(body);
        frames(2);
    }
    void fail(const std::string& url) {
        engine::FakeHttpRequest* r = started(url);
        ASSERT_NE(r, nullptr) << "no request for " << url;
        r->fail(engine::HttpResult::connection_error, "refused");
        frames(2);
    }

    // The address without any mark. It is built from the name and digest and does not follow
    // f.url, which later passes change.
    static std::string url_of(const Ufile_item& f) { return kCdn + cache_name(f); }
    static std::string cached(const Ufile_item& f) { return E_ini::rootData + cache_name(f); }

    std::vector<std::string> urls_seen() const {
        std::vector<std::string> out;
        for (const auto& r : http_->requests()) out.push_back(r->url);
        return out;
    }

    // The info records, without their date stamp.
    std::vector<std::string> info_records() const {
        // sizeof counts the literal's closing null, hence the - 1: the stamp is 22 characters. The
        // space that starts each expected record is not part of it.
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        // A record shorter than the stamp is kept whole, as substr would throw for a start past
        // the end.
        for (const std::string& t : console_->texts(engine::LogKind::info))
            out.push_back(t.size() >= stamp ? t.substr(stamp) : t);
        return out;
    }

    // Records the group's callbacks in order.
    void watch(UfileGroup& g) {
        // bytesTotal is read when the callback runs, since it is not known before the comparisons
        // are done. The reference to g is good for as long as the group that holds the callback.
        // std::to_string prints six decimals, so a third reads 0.333333.
        g.onStart =
            Action([this, &g] { events_.push_back("start " + std::to_string(g.bytesTotal)); });
        g.onProgress =
            Fn_float([this](float v) { events_.push_back("progress " + std::to_string(v)); });
        g.onComplete = Action([this] { events_.push_back("complete"); });
    }

    std::shared_ptr<engine::FakeHttpTransport> http_;
    std::vector<std::string> events_;
};

TEST_F(UfileGroupTest, AllPresentLocallyCompletesInsideLoadWithoutARequest) {
    UfileGroup g;
    const Item a = entry("a.dll", "aa"), b = entry("b.dll", "bbb"), c = entry("c.dll", "c");
    for (const Item& f : {a, b, c}) g.addFile(f);
    g.customLoadItem = answer_present();
    g.log = true;
    g.title = "热更";
    watch(g);

    g.load();

    // onStart comes with the last comparison, before that entry is counted.
    EXPECT_THAT(events_,
                ElementsAre("progress " + std::to_string(1.0f / 3),
                            "progress " + std::to_string(2.0f / 3), "start 0", "complete"));
    // The state and bytes are set by the comparison's answer alone, with no frame run so far.
    for (const Item& f : {a, b, c}) {
        EXPECT_EQ(f->aaa, 2);
        ASSERT_NE(f->b, nullptr);
        EXPECT_EQ(*f->b, bytes_of("local " + f->name));
    }
    EXPECT_EQ(g._succ, 3);
    EXPECT_EQ(g._num, 3);
    frames(3);
    EXPECT_EQ(http_->count(), 0u);
    // The record lists the entries in the order they were compared: c, b, a. Both durations are 0
    // because nothing moved the clock.
    EXPECT_THAT(info_records(), ElementsAre(" 热更 比对耗时：0ms 需要下载0.00MB\n" + c->ToString() +
                                                "\n" + b->ToString() + "\n" + a->ToString(),
                                            " 热更 总耗时： 0 ms"));
}

// Neither onStart nor onComplete comes, so an owner must not wait for the completion of a group
// without entries.
TEST_F(UfileGroupTest, AnEmptyGroupCallsNothing) {
    UfileGroup g;
    g.log = true;
    watch(g);
    g.load();
    frames(3);
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_THAT(info_records(), IsEmpty());
    EXPECT_EQ(http_->count(), 0u);
}

TEST_F(UfileGroupTest, TheSizeToDownloadIsLoggedInDecimalMegabytes) {
    // Whole kilobytes, then a float division, rounded as the float holds it: 5999 bytes are
    // the float 0.00499999..., and 1235000 the float 1.23500001....
    struct Row {
        // Traced: 5999 gives 5 kB and 0.005, just below the half as a float, so 0.00. 1000 + 9999
        // gives 10 kB and 0.01. 125000 gives exactly 0.125, which goes up to 0.13 where rounding
        // ties to even would give 0.12. The last row's sum is past the int32_t range of a single
        // length, so the total has to be wider.
        std::vector<int32_t> lengths;
        const char* mb;
    } const rows[] = {
        {{5999}, "0.00"},    {{1000, 9999}, "0.01"}, {{125000}, "0.13"},
        {{1234567}, "1.23"}, {{1235000}, "1.24"},    {{2000000000, 2000000000}, "4000.00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mb);
        console_->lines.clear();
        UfileGroup g;
        for (size_t i = 0; i < row.lengths.size(); ++i)
            g.addFile(std::make_shared<Ufile_item>("f" + std::to_string(i), std::string(32, '0'),
                                                   row.lengths[i]));
        g.customLoadItem = answer_missing();
        g.log = true;
        g.title = "G";
        // No frame follows, so nothing is transferred and the digests are never compared; only the
        // first record matters here.
        g.load();
        ASSERT_FALSE(info_records().empty());
        EXPECT_THAT(
            info_records()[0],
            ::testing::StartsWith(std::string(" G 比对耗时：0ms 需要下载") + row.mb + "MB\n"));
    }
}

TEST_F(UfileGroupTest, AComparisonThatAnswersLaterStartsTheGroupWithItsLastAnswer) {
    UfileGroup g;
    const Item a = entry("a", "aaaa"), b = entry("b", "bb");
    g.addFile(a);
    g.addFile(b);
    std::vector<std::function<void()>> later;
    // The step returns without an answer and keeps a copy of complete, which must therefore stay
    // usable after the step has ended.
    g.customLoadItem = Fn_load_item([&](const Item& f, const Fn_load_check& complete) {
        const bool present = f == b;
        later.push_back([complete, present] {
            complete("x", present ? std::make_shared<Bytes>(bytes_of("bb")) : nullptr,
                     present ? 0 : -1);
        });
    });
    g.log = true;
    g.title = "T";
    watch(g);

    g.load();
    EXPECT_THAT(events_, IsEmpty());
    ASSERT_EQ(later.size(), 2u);

    // Compared from the last entry: later[0] is b's answer, later[1] a's.
    clock_->advance(25);
    // The entries are answered out of order on purpose: the group has to start with the last
    // answer to arrive, not with the last entry asked about.
    later[1]();  // a needs a download
    EXPECT_THAT(events_, IsEmpty());
    later[1]();  // a second answer for the same entry is ignored
    // Counting the repeated answer would bring _num to 2, the size of the group, and start it
    // before b had been compared.
    EXPECT_EQ(g._num, 1);
    later[0]();  // b is present
    // Only a's 4 bytes are to be fetched. b is counted right after onStart, which makes one of two
    // entries, 0.5.
    EXPECT_THAT(events_, ElementsAre("start 4", "progress " + std::to_string(0.5f)));
    ASSERT_FALSE(info_records().empty());
    EXPECT_THAT(info_records()[0], ::testing::StartsWith(" T 比对耗时：25ms 需要下载0.00MB\n"));
    EXPECT_THAT(test::error_records(*console_), ElementsAre(HasSubstr("比对结果重复")));

    serve(url_of(*a), "aaaa");
    EXPECT_EQ(events_.back(), "complete");
    EXPECT_EQ(a->aaa, 2);
}

TEST_F(UfileGroupTest, AComparisonThatThrowsDownloadsTheEntry) {
    UfileGroup g;
    const Item a = entry("a", "abc");
    g.addFile(a);
    // The step throws without calling complete, so the group itself has to treat the entry as
    // missing; otherwise it would wait for the answer forever.
    g.customLoadItem = Fn_load_item([](const Item&, const Fn_load_check&) {
        throw std::runtime_error("cannot read the cached copy");
    });
    watch(g);
    g.load();
    EXPECT_THAT(
        test::error_records(*console_),
        ElementsAre(AllOf(HasSubstr("比对出错"), HasSubstr("cannot read the cached copy"))));
    serve(url_of(*a), "abc");
    EXPECT_THAT(events_, ElementsAre("start 3", "complete"));
    EXPECT_EQ(a->aaa, 2);
}

TEST_F(UfileGroupTest, AnAnswerThatComesAfterResetChangesNothing) {
    UfileGroup g;
    g.addFile(entry("a", "a"));
    g.addFile(entry("b", "b"));
    std::vector<Fn_load_check> later;
    g.customLoadItem = Fn_load_item(
        [&](const Item&, const Fn_load_check& complete) { later.push_back(complete); });
    watch(g);
    g.load();
    // This is b's answer, as the last entry is compared first. Its download is queued at once,
    // without waiting for a's comparison.
    later[0]("x", nullptr, -1);
    g.reset();
    later[1]("x", nullptr, -1);

    EXPECT_EQ(g._num, 0);
    EXPECT_THAT(events_, IsEmpty());
    frames(3);
    // The one request is b's, queued before the reset, which does not take it back. a's late
    // answer queued nothing.
    EXPECT_EQ(http_->count(), 1u);
}

TEST_F(UfileGroupTest, AVerifiedDownloadIsCachedAndTheNextGroupFindsItLocally) {
    const std::string content = "encoded container bytes";
    const Item a = entry("Assembly-CSharp.dll", content);
    {
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        watch(g);
        g.load();
        // State and address are already set when load returns, before a frame has started the
        // request.
        EXPECT_EQ(a->aaa, 1);
        EXPECT_EQ(a->url, url_of(*a));
        engine::FakeHttpRequest* r = started(url_of(*a));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->byte_limit, content.size());
        r->succeed(content);
        frames(2);

        EXPECT_THAT(events_, ElementsAre("start " + std::to_string(content.size()), "complete"));
        EXPECT_EQ(a->aaa, 2);
        ASSERT_NE(a->b, nullptr);
        EXPECT_EQ(*a->b, bytes_of(content));
        EXPECT_EQ(g._succ, 1);
        EXPECT_THAT(g.failed, IsEmpty());
        EXPECT_EQ(test::read_file(cached(*a)), content);
        // The directory holds just the final name, so no temporary file outlived the write.
        EXPECT_THAT(test::list_dir(E_ini::rootData), ElementsAre(cache_name(*a)));
    }

    // The default comparison, as the next boot runs it.
    const Item again = entry("Assembly-CSharp.dll", content);
    UfileGroup next;
    next.addFile(again);
    bool done = false;
    next.onComplete = Action([&] { done = true; });
    // Without a customLoadItem the group looks in the content root by itself. It completes inside
    // load, as no frame runs here, and the request count stays at 1.
    next.load();
    EXPECT_TRUE(done);
    EXPECT_EQ(again->aaa, 2);
    ASSERT_NE(again->b, nullptr);
    EXPECT_EQ(*again->b, bytes_of(content));
    EXPECT_EQ(http_->count(), 1u);
}

// The manager finishes as many transfers a frame as its budget allows, and the group settles
// each as its digest and cache write come back: a pass of many small files takes a few frames,
// not one a file.
TEST_F(UfileGroupTest, APassOfManyFilesTakesFarFewerFramesThanFiles) {
    constexpr int kFiles = 60;
    UfileGroup g;
    std::map<std::string, std::string> bodies;
    for (int i = 0; i < kFiles; ++i) {
        const std::string content = "module " + std::to_string(i);
        const Item f = entry("m" + std::to_string(i) + ".dll", content);
        bodies[url_of(*f)] = content;
        g.addFile(f);
    }
    g.customLoadItem = answer_missing();
    bool done = false;
    g.onComplete = Action([&] { done = true; });
    g.load();
    int n = 0;
    for (; n < kFiles && !done; ++n) {
        for (engine::FakeHttpRequest* r : http_->running()) r->succeed(bodies.at(r->url));
        frames(1);
    }
    ASSERT_TRUE(done);
    EXPECT_LE(n, kFiles / 2);
    EXPECT_EQ(g._succ, kFiles);
    EXPECT_THAT(g.failed, IsEmpty());
}

// A body is hashed on a worker; one that proves not to be the entry's fails it then, and the
// pass still ends.
TEST_F(UfileGroupTest, ADigestTakenOnAWorkerSettlesTheEntryOnTheMainThread) {
    engine::WorkerPool::set_workers(2);
    const Item good = entry("good.dll", "the good bytes");
    const Item bad = entry("bad.dll", "the bad bytes!");
    UfileGroup g;
    g.addFile(good);
    g.addFile(bad);
    g.customLoadItem = answer_missing();
    watch(g);
    g.load();
    engine::FakeHttpRequest* a = started(url_of(*good));
    engine::FakeHttpRequest* b = started(url_of(*bad));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->succeed("the good bytes");
    b->succeed("not what it is");  // the entry's length, another digest
    for (int i = 0; i < 10 && events_.back() != "complete"; ++i) {
        engine::WorkerPool::shared().wait_idle();
        frames(1);
    }
    EXPECT_EQ(events_.back(), "complete");
    EXPECT_EQ(good->aaa, 2);
    EXPECT_EQ(test::read_file(cached(*good)), "the good bytes");
    EXPECT_THAT(g.failed, ElementsAre(bad));
    EXPECT_FALSE(test::file_exists(cached(*bad)));
    EXPECT_THAT(console_->texts(engine::LogKind::error),
                Contains(HasSubstr("MD5不符：" + Eutil::md5_bytes(bytes_of("not what it is")))));
}

TEST_F(UfileGroupTest, TheDigestIsComparedWithoutRegardToCase) {
    const std::string content = "payload";
    const Item a = entry("a.dll", content);
    // Done before the address and cache name are used, because both contain the digest as spelled.
    // The digest computed from the body is lower case, so an exact comparison would refuse a good
    // file.
    a->md5 = upper(a->md5);
    UfileGroup g;
    g.addFile(a);
    g.customLoadItem = answer_missing();
    g.load();
    serve(url_of(*a), content);
    EXPECT_EQ(a->aaa, 2);
    EXPECT_THAT(g.failed, IsEmpty());
    EXPECT_EQ(test::read_file(cached(*a)), content);
}

TEST_F(UfileGroupTest, ABodyThatIsNotTheEntrysFileFailsItAndWritesNothing) {
    const std::string content = "0123456789";
    struct Row {
        const char* name;
        std::string body;  // served with success
        bool transport_fails;
        const char* record;  // error record of the group, or ""
    } const rows[] = {
        // The request's byte limit stops the body: the transfer fails the length check.
        {"one byte more", content + "!", false, "长度不符：>10/10"},
        {"one byte less", content.substr(1), false, "长度不符：9/10"},
        {"one byte changed", "0123456780", false, "MD5不符"},
        {"transfer failed", "", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        console_->lines.clear();
        // With the manager's retries on, a body past the length still costs one request.
        E_api::loader->retry = row.body.size() > content.size() ? 3 : 0;
        // The row index in the name gives each row an address of its own, f_0 to f_3, so requests
        // of earlier rows do not enter the count below.
        const Item a = entry(std::string("f_") + std::to_string(&row - rows), content);
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        events_.clear();
        watch(g);
        g.load();
        if (row.transport_fails)
            fail(url_of(*a));
        else
            serve(url_of(*a), row.body);

        // onComplete means that the entries are settled, not that they succeeded; the owner has to
        // look at failed. A single entry gives no progress event, as the completion takes its
        // place.
        EXPECT_THAT(events_, ElementsAre("start 10", "complete"));
        EXPECT_THAT(g.failed, ElementsAre(a));
        // The entry stays at 1 without bytes, so a later pass can request it again.
        EXPECT_EQ(a->aaa, 1);
        EXPECT_EQ(a->b, nullptr);
        EXPECT_EQ(g._succ, 0);
        EXPECT_THAT(test::list_dir(E_ini::rootData), IsEmpty());
        const auto errors = test::error_records(*console_);
        const auto refused =
            AllOf(HasSubstr("校验失败"), HasSubstr(url_of(*a)), HasSubstr(row.record));
        if (row.body.size() > content.size()) {
            // One request, no retry: the manager's record of the transfer, then the group's.
            const auto urls = urls_seen();
            // With three retries on, a body past the limit would cost four requests if it were
            // treated like a broken connection.
            EXPECT_EQ(std::count(urls.begin(), urls.end(), url_of(*a)), 1);
            EXPECT_THAT(errors, ElementsAre(HasSubstr("passed its limit of 10 bytes"), refused));
        } else if (*row.record) {
            EXPECT_THAT(errors, ElementsAre(refused));
        } else {
            // Only the manager's record of the failed transfer.
            EXPECT_THAT(errors, ElementsAre(HasSubstr("下载结束")));
        }
    }
}

TEST_F(UfileGroupTest, TheRequestCarriesTheEntrysLengthAsItsByteLimit) {
    // 0 would mean no limit at all, so an empty entry is held to one byte.
    struct Row {
        std::string content;
        uint64_t limit;
    } const rows[] = {{"seven b", 7}, {"", 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.limit);
        const Item a = entry("f" + std::to_string(row.limit), row.content);
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        g.load();
        engine::FakeHttpRequest* r = started(url_of(*a));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->byte_limit, row.limit);
        // For the empty entry an empty body is a valid file: length 0 and the digest of no bytes
        // both match, and a file of length zero is cached.
        r->succeed(row.content);
        frames(2);
        EXPECT_EQ(a->aaa, 2);
        EXPECT_TRUE(test::file_exists(cached(*a)));
    }
}

TEST_F(UfileGroupTest, LargeEntriesGoThroughTheirPartialFileUntilTheyAreSettled) {
    // Lowers the size from which a partial file is used to 8 bytes, so the 10-byte entries get one
    // and the 7-byte entry does not.
    engine::HostBridge::install_settings(std::string(engine::host_config_class),
                                         {{"resume_min_bytes", "8"}});
    const std::string content = "0123456789";
    const struct Row {
        const char* name;
        std::string content;
        std::function<void(engine::FakeHttpRequest&)> answer;
        bool partial;       // the request carried the partial file
        bool partial_left;  // it is there once the entry is settled (a settled entry needs none)
    } rows[] = {
        {"verified", content, [&](engine::FakeHttpRequest& r) { r.succeed(content); }, true, false},
        {"a wrong body", content, [](engine::FakeHttpRequest& r) { r.succeed("0123456780"); }, true,
         false},
        {"past its length", content, [&](engine::FakeHttpRequest& r) { r.succeed(content + "!"); },
         true, false},
        {"broken off: kept for the next attempt", content,
         [](engine::FakeHttpRequest& r) { r.fail(engine::HttpResult::connection_error, "reset"); },
         true, true},
        {"below the size", "0123456", [](engine::FakeHttpRequest& r) { r.succeed("0123456"); },
         false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Item a = entry(std::string("p_") + std::to_string(&row - rows), row.content);
        const std::string part = E_ini::rootData + partial_name(*a);
        EXPECT_EQ(UfileGroup::partial_path(*a), part);
        // The transport writes it; here it stands for bytes that arrived.
        test::write_file(part, "kept");
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        g.load();
        engine::FakeHttpRequest* r = started(url_of(*a));
        ASSERT_NE(r, nullptr);
        // An empty path means that the transfer keeps no partial file.
        EXPECT_EQ(r->partial_file, row.partial ? part : "");
        row.answer(*r);
        frames(2);
        // The file goes once the entry is verified or its body refused, since those bytes are of
        // no more use; a broken connection keeps it. For the entry below the size it goes too,
        // although the request never carried it.
        EXPECT_EQ(test::file_exists(part), row.partial_left);
        std::remove(part.c_str());
    }
}

TEST_F(UfileGroupTest, EveryAttemptOfALargeEntryResumesFromOneFileAndItsWriteFailureIsLogged) {
    // One retry gives two attempts in the manager before the failure reaches the group.
    E_api::loader->retry = 1;
    const Item a = entry("big", std::string(2 * 1024 * 1024, 'x'));
    const std::string part = UfileGroup::partial_path(*a);
    UfileGroup g;
    g.addFile(a);
    g.customLoadItem = answer_missing();
    g.load();
    engine::FakeHttpRequest* first = started(url_of(*a));
    ASSERT_NE(first, nullptr);
    // The write error is set beside the transfer's own failure: it concerns the partial file alone
    // and gets a log record of its own.
    first->partial_error = "Failed to append '" + part + "': No space left on device";
    first->fail(engine::HttpResult::connection_error, "reset");
    frames(2);
    EXPECT_THAT(test::error_records(*console_),
                testing::Contains(AllOf(HasSubstr("[www] the partial file of"),
                                        HasSubstr("No space left on device"))));
    // The manager's retry, then the group's next pass: the same file each time.
    engine::FakeHttpRequest* retry = started(url_of(*a) + "?__retry=1");
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->partial_file, part);
    retry->fail(engine::HttpResult::connection_error, "reset");
    frames(2);
    ASSERT_TRUE(g.reLoadFailed());
    frames(1);
    ASSERT_FALSE(http_->running().empty());
    // The new address carries a time mark, so the request is found as the one running and not by
    // its address. The partial path comes from the entry, so neither mark changes it.
    EXPECT_EQ(http_->running().back()->partial_file, part);
}

TEST_F(UfileGroupTest, ReLoadFailedRequestsTheFailedEntriesAgainWithATimeMark) {
    const Item a = entry("a", "A"), b = entry("b", "BB"), c = entry("c", "CCC");
    UfileGroup g;
    for (const Item& f : {a, b, c}) g.addFile(f);
    g.customLoadItem = Fn_load_item([a](const Item& f, const Fn_load_check& complete) {
        if (f == a)
            complete("a", std::make_shared<Bytes>(bytes_of("A")), 0);
        else
            complete("x", nullptr, -1);
    });
    watch(g);
    g.load();

    // c was compared first, so it is requested first.
    ASSERT_NE(started(url_of(*c)), nullptr);
    // The pass is still on, so the call is refused and changes nothing.
    EXPECT_FALSE(g.reLoadFailed());
    EXPECT_THAT(g.failed, IsEmpty());

    // The right length with a wrong last byte, so the digest check is what refuses it.
    serve(url_of(*c), "CCX");        // wrong digest
    EXPECT_FALSE(g.reLoadFailed());  // b is still running
    fail(url_of(*b));
    // Failures count towards progress as well. The 5 bytes are b's 2 and c's 3; a, compared last,
    // makes 1/3, c's failure 2/3, and b's completes the pass.
    EXPECT_THAT(events_, ElementsAre("start 5", "progress " + std::to_string(1.0f / 3),
                                     "progress " + std::to_string(2.0f / 3), "complete"));
    EXPECT_THAT(g.failed, ElementsAre(c, b));

    clock_->advance(1000);
    // The frame brings E_api::timeNow up to the moved clock, so the value read next is the one the
    // group puts in the mark.
    frames(1);
    const std::string t1 = std::to_string(E_api::timeNow);
    events_.clear();
    EXPECT_TRUE(g.reLoadFailed());
    EXPECT_THAT(g.failed, IsEmpty());
    EXPECT_EQ(b->url, url_of(*b) + "?t=" + t1);
    EXPECT_EQ(c->url, url_of(*c) + "?t=" + t1);

    serve(*b->url, "BB");
    fail(*c->url);
    // The new pass takes the two failed entries out of the count and starts from a alone, so b
    // makes 2/3 and c's failure completes it. onStart does not come again.
    EXPECT_THAT(events_, ElementsAre("progress " + std::to_string(2.0f / 3), "complete"));
    EXPECT_THAT(g.failed, ElementsAre(c));

    // A further pass replaces the mark rather than adding one.
    clock_->advance(1000);
    frames(1);
    const std::string t2 = std::to_string(E_api::timeNow);
    EXPECT_TRUE(g.reLoadFailed());
    serve(*c->url, "CCC");
    EXPECT_EQ(events_.back(), "complete");
    EXPECT_THAT(g.failed, IsEmpty());
    EXPECT_EQ(g._succ, 3);
    EXPECT_EQ(c->aaa, 2);
    EXPECT_TRUE(test::file_exists(cached(*c)));

    // The pass is over and nothing failed.
    EXPECT_FALSE(g.reLoadFailed());
    // Re-requested from the last failed entry to the first: b, then c.
    EXPECT_THAT(urls_seen(), ElementsAre(url_of(*c), url_of(*b), url_of(*b) + "?t=" + t1,
                                         url_of(*c) + "?t=" + t1, url_of(*c) + "?t=" + t2));
}

TEST_F(UfileGroupTest, AnEntrySentBackIsDownloadedAgainByTheNextPass) {
    const Item a = entry("a", "A"), b = entry("b", "BB"), stranger = entry("s", "S");
    UfileGroup g;
    for (const Item& f : {a, b}) g.addFile(f);
    g.customLoadItem = Fn_load_item([a](const Item& f, const Fn_load_check& complete) {
        if (f == a)
            complete("a", std::make_shared<Bytes>(bytes_of("A")), 0);
        else
            complete("x", nullptr, -1);
    });
    watch(g);
    g.load();
    ASSERT_NE(started(url_of(*b)), nullptr);

    // Only a present entry of the group can be sent back.
    EXPECT_FALSE(g.sendBack(b, "http://elsewhere.test/b"));
    EXPECT_FALSE(g.sendBack(stranger, "http://elsewhere.test/s"));
    EXPECT_EQ(b->url, url_of(*b));
    EXPECT_EQ(g._succ, 1);

    serve(url_of(*b), "BB");
    EXPECT_EQ(events_.back(), "complete");
    EXPECT_TRUE(g.sendBack(a, url_of(*a)));
    // Sending an entry back releases its bytes, takes it out of _succ, from 2 to 1, and puts it in
    // failed for the next pass.
    EXPECT_EQ(a->b, nullptr);
    EXPECT_EQ(a->aaa, 1);
    EXPECT_EQ(g._succ, 1);
    EXPECT_THAT(g.failed, ElementsAre(a));
    EXPECT_FALSE(g.sendBack(a, url_of(*a)));  // once is enough

    events_.clear();
    clock_->advance(1000);
    frames(1);
    ASSERT_TRUE(g.reLoadFailed());
    // The pass uses the address given to sendBack and adds the time mark to it.
    serve(url_of(*a) + "?t=" + std::to_string(E_api::timeNow), "A");
    EXPECT_THAT(events_, ElementsAre("complete"));
    EXPECT_EQ(g._succ, 2);
    EXPECT_EQ(a->aaa, 2);
    // a first came from the comparison step and had no file in the content root; the download has
    // now written one.
    EXPECT_TRUE(test::file_exists(cached(*a)));
}

TEST_F(UfileGroupTest, AnAddressWithAQueryOfItsOwnKeepsItAndCarriesOneMark) {
    // Passes of a file that stays missing: the address never grows.
    const Item a = entry("a", "A");
    UfileGroup g;
    g.addFile(a);
    g.customLoadItem = answer_missing();
    g.load();
    const std::string own = url_of(*a) + "?sign=k";
    fail(url_of(*a));
    a->url = own;  // the owner points the entry elsewhere
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        clock_->advance(1000);
        frames(1);
        ASSERT_TRUE(g.reLoadFailed());
        // The address has a query, so the mark is joined with & and not with ?. Pass two must drop
        // the mark of pass one before it adds its own; otherwise the address would grow with each
        // failure.
        EXPECT_EQ(a->url, own + "&t=" + std::to_string(E_api::timeNow));
        fail(*a->url);
    }
}

TEST_F(UfileGroupTest, AFailedCacheWriteKeepsTheBytesAndCompletesTheGroup) {
    const std::string content(4000, 'z');
    struct Row {
        const char* name;
        std::function<void(engine::FaultFileBackend&)> arrange;
    } const rows[] = {
        {"disk full", [](engine::FaultFileBackend& f) { f.set_space(0); }},
        {"killed halfway", [](engine::FaultFileBackend& f) { f.set_space(2000); }},
        {"rename fails", [](engine::FaultFileBackend& f) { f.fail_next_rename(); }},
        {"sync fails", [](engine::FaultFileBackend& f) { f.fail_next_sync(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        console_->lines.clear();
        const Item a = entry(std::string("big") + std::to_string(&row - rows), content);
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        events_.clear();
        watch(g);
        g.load();
        engine::FakeHttpRequest* r = started(url_of(*a));
        ASSERT_NE(r, nullptr);

        auto faults = std::make_shared<engine::FaultFileBackend>();
        engine::set_files(faults);
        row.arrange(*faults);
        r->succeed(content);
        frames(2);
        engine::set_files(nullptr);

        EXPECT_THAT(events_, ElementsAre("start 4000", "complete"));
        EXPECT_EQ(a->aaa, 2);
        ASSERT_NE(a->b, nullptr);
        EXPECT_EQ(*a->b, bytes_of(content));
        EXPECT_EQ(g._succ, 1);
        EXPECT_THAT(g.failed, IsEmpty());
        std::vector<std::string> records = test::error_records(*console_);
        // A full disk takes the log file with it, which has a note of its own.
        std::erase_if(records, [](const std::string& r) {
            return r.find("[log] the log file cannot be written") != std::string::npos;
        });
        EXPECT_THAT(records, ElementsAre(AllOf(HasSubstr("缓存写入失败"), HasSubstr(cached(*a)))));
        // Neither the final name nor a temporary file is left.
        EXPECT_THAT(test::list_dir(E_ini::rootData), IsEmpty());

        // So the next boot downloads it again.
        UfileGroup next;
        const Item again = entry(a->name, content);
        next.addFile(again);
        next.load();
        EXPECT_EQ(again->aaa, 1);
        EXPECT_EQ(next.bytesTotal, content.size());
    }
}

// A verified download is written through a synced temporary file renamed into place, and its
// folder synced, all off the main thread; only then does its partial file go (a kill in between
// leaves the complete file) and is the entry settled.
TEST_F(UfileGroupTest, ADownloadIsSettledOnceItsSyncedFileIsInPlaceThenItsPartialGoes) {
    engine::HostBridge::install_settings(std::string(engine::host_config_class),
                                         {{"resume_min_bytes", "8"}});
    const std::string content = "0123456789";
    for (const size_t workers : {0u, 2u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        engine::WorkerPool::set_workers(workers);
        const Item a = entry("w" + std::to_string(workers), content);
        const std::string part = UfileGroup::partial_path(*a);
        test::write_file(part, "0123");
        auto files = std::make_shared<engine::FaultFileBackend>();
        engine::set_files(files);
        UfileGroup g;
        g.addFile(a);
        g.customLoadItem = answer_missing();
        std::vector<std::string> seen_at_ready;
        g.onFileReady = Fn_file_ready([&](const Item& f) {
            seen_at_ready = test::list_dir(E_ini::rootData);
            EXPECT_EQ(f, a);
        });
        bool complete = false;
        g.onComplete = Action([&] { complete = true; });
        g.load();
        engine::FakeHttpRequest* r = started(url_of(*a));
        ASSERT_NE(r, nullptr);
        r->succeed(content);
        for (int i = 0; i < 500 && !complete; ++i) {
            frames(1);
            engine::WorkerPool::shared().wait_idle();
        }
        ASSERT_TRUE(complete);

        EXPECT_THAT(seen_at_ready, testing::Contains(cache_name(*a)));
        EXPECT_THAT(seen_at_ready, testing::Not(testing::Contains(partial_name(*a))));
        EXPECT_EQ(test::read_file(cached(*a)), content);
        EXPECT_FALSE(test::file_exists(part));
        std::vector<std::string> ops;
        for (const auto& c : files->calls()) {
            if (c.op == "create_dirs") continue;
            ops.push_back(c.op);
            const std::string& on = c.op == "rename" ? c.to : c.path;
            EXPECT_EQ(on, c.op == "write_new_synced" ? on
                          : c.op == "rename"         ? cached(*a)
                          : c.op == "sync_dir"
                              ? E_ini::rootData.substr(0, E_ini::rootData.size() - 1)
                              : part)
                << c.op;
            if (c.op != "remove_file") {
                EXPECT_EQ(c.thread == std::this_thread::get_id(), workers == 0) << c.op;
            }
        }
        EXPECT_THAT(ops, ElementsAre("write_new_synced", "rename", "sync_dir", "remove_file"));
        engine::set_files(nullptr);
    }
}

TEST_F(UfileGroupTest, AddFileKeepsOneCopyOfAnObjectAndEqualEntriesAreEachSettled) {
    const Item a = entry("a", "same"), twin = entry("a", "same");
    UfileGroup g;
    g.addFile(a);
    g.addFile(a);
    g.addFile(twin);
    // Duplicates are told by object and not by content: the second a is dropped, while twin, equal
    // in name and digest, stays.
    ASSERT_THAT(g._files, ElementsAre(a, twin));

    g.customLoadItem = answer_missing();
    watch(g);
    g.load();
    // Both ask for the same address; each report settles one of them.
    serve(url_of(*a), "same");
    // A report carries only the shared address, so the group has to give it to an entry still
    // waiting. Giving both to the same one would leave the other unsettled and onComplete would
    // never come.
    serve(url_of(*a), "same");
    EXPECT_EQ(events_.back(), "complete");
    EXPECT_EQ(http_->count(), 2u);
    for (const Item& f : {a, twin}) {
        EXPECT_EQ(f->aaa, 2);
        ASSERT_NE(f->b, nullptr);
    }
    EXPECT_EQ(g._succ, 2);
}

TEST_F(UfileGroupTest, AReportThatMatchesNoEntryIsLogged) {
    const Item a = entry("a", "abc");
    UfileGroup g;
    g.addFile(a);
    g.customLoadItem = answer_missing();
    watch(g);
    g.load();
    engine::FakeHttpRequest* r = started(url_of(*a));
    ASSERT_NE(r, nullptr);

    // reset empties the group but leaves its transfer running, so the report still arrives and
    // finds no entry. It is logged, and the body is not cached.
    g.reset();
    r->succeed("abc");
    frames(2);

    EXPECT_THAT(test::error_records(*console_),
                ElementsAre("E 下载的资源怎么会没了？ " + url_of(*a)));
    EXPECT_THAT(events_, ElementsAre("start 3"));
    EXPECT_EQ(g._succ, 0);
    EXPECT_THAT(test::list_dir(E_ini::rootData), IsEmpty());
}

TEST_F(UfileGroupTest, ADestroyedGroupDropsItsWaitingRequestsAndLateReports) {
    const Item a = entry("a", "aa"), b = entry("b", "bb");
    auto g = std::make_unique<UfileGroup>();
    g->addFile(a);
    g->addFile(b);
    g->customLoadItem = answer_missing();
    // A budget spent at every reading: one request starts per frame.
    int64_t work_us = 0;
    E_api::loader->workClockUs = [&work_us] { return work_us += 1000000; };
    g->load();
    engine::FakeHttpRequest* r = started(url_of(*b));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(http_->count(), 1u);

    g.reset();
    r->succeed("bb");
    frames(4);

    EXPECT_EQ(http_->count(), 1u);  // a was never requested
    EXPECT_THAT(test::error_records(*console_), IsEmpty());
    EXPECT_TRUE(E_api::loader->_wreq.empty());
    EXPECT_TRUE(E_api::loader->_loader.empty());
}

TEST_F(UfileGroupTest, FailingCallbacksAreLoggedAndTheGroupGoesOn) {
    UfileGroup g;
    g.addFile(entry("a", "a"));
    g.addFile(entry("b", "b"));
    g.customLoadItem = answer_present();
    std::vector<std::string> calls;
    g.onProgress = Fn_float([&](float) {
        calls.push_back("progress");
        throw std::runtime_error("progress broke");
    });
    g.onStart = Action([&] {
        calls.push_back("start");
        throw std::logic_error("start broke");
    });
    g.onComplete = Action([&] {
        calls.push_back("complete");
        throw 42;
    });
    g.load();
    // Each callback throws right after it has noted its call. An exception let through would leave
    // load half done, with the remaining entry uncounted.
    EXPECT_THAT(calls, ElementsAre("progress", "start", "complete"));
    EXPECT_EQ(g._succ, 2);
    EXPECT_THAT(test::error_records(*console_),
                ElementsAre(HasSubstr("progress broke"), HasSubstr("start broke"),
                            HasSubstr("unknown exception")));
}

// Each entry that gets its bytes is reported on its own, the last one too, before the progress
// or the completion that counts it: a local copy as its comparison answers, a download once it
// is verified and cached. A failed entry is not reported.
TEST_F(UfileGroupTest, EachEntryThatGetsItsBytesIsReportedBeforeItIsCounted) {
    const std::string content = "downloaded";
    const Item here = entry("here", "h"), down = entry("down", content), lost = entry("lost", "l");
    UfileGroup g;
    for (const Item& f : {here, down, lost}) g.addFile(f);
    // Compared in the order lost, down, here. The two missing entries make 10 + 1 = 11 bytes, and
    // here, the last to answer, brings onStart before its own report.
    g.customLoadItem = Fn_load_item([](const Item& f, const Fn_load_check& complete) {
        if (f->name == "here")
            complete(cache_name(*f), std::make_shared<Bytes>(bytes_of("local")), 0);
        else
            complete(cache_name(*f), nullptr, -1);
    });
    watch(g);
    g.onFileReady = Fn_file_ready([this](const Item& f) {
        std::string e = "ready " + f->name;
        if (f->b) e += " " + std::string(f->b->begin(), f->b->end());
        // Looked up while the hook runs, so the word shows that the file was already written by
        // then. The local copy lacks it, as the comparison step supplied the bytes from memory.
        if (test::file_exists(cached(*f))) e += ", cached";
        events_.push_back(e);
    });
    g.load();
    serve(url_of(*down), content);
    fail(url_of(*lost));

    EXPECT_THAT(events_,
                ElementsAre("start " + std::to_string(content.size() + 1), "ready here local",
                            "progress " + std::to_string(1.0f / 3), "ready down downloaded, cached",
                            "progress " + std::to_string(2.0f / 3), "complete"));
    EXPECT_THAT(g.failed, ElementsAre(lost));

    // The pass that fetches the failed entry again reports it, the last of the group.
    events_.clear();
    ASSERT_TRUE(g.reLoadFailed());
    serve(*lost->url, "l");
    // In this pass lost is the only entry outstanding, so its report is followed by the completion
    // with no progress event between them.
    EXPECT_THAT(events_, ElementsAre("ready lost l, cached", "complete"));
}

// A hook that fails is logged and the group goes on; a group destroyed by its hook stops there.
TEST_F(UfileGroupTest, AFailingFileReadyHookIsLoggedAndAGroupItDestroysStopsThere) {
    {
        UfileGroup g;
        g.addFile(entry("a", "a"));
        g.addFile(entry("b", "b"));
        g.customLoadItem = answer_present();
        watch(g);
        g.onFileReady = Fn_file_ready([](const Item&) { throw std::runtime_error("ready broke"); });
        g.load();
        EXPECT_THAT(events_,
                    ElementsAre("progress " + std::to_string(1.0f / 2), "start 0", "complete"));
        // Both entries count although the hook threw for each; the two error records are one per
        // entry.
        EXPECT_EQ(g._succ, 2);
        EXPECT_THAT(test::error_records(*console_),
                    ElementsAre(HasSubstr("ready broke"), HasSubstr("ready broke")));
    }
    auto g = std::make_unique<UfileGroup>();
    const Item a = entry("a", "a"), b = entry("b", "bb");
    g->addFile(a);
    g->addFile(b);
    g->customLoadItem = answer_present();
    int ready = 0;
    g->onFileReady = Fn_file_ready([&](const Item&) {
        ++ready;
        // Destroys the group, and with it this very hook, while load is still on the stack. Once
        // the hook returns, the group must not touch a member, nor may the hook use its captures
        // after this line.
        g.reset();
    });
    g->load();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(b->aaa, 2);  // the last entry is compared first
    // a was never compared: the walk over the entries ended with the group.
    EXPECT_EQ(a->aaa, 0);

    // The same for a download: its progress is not reported.
    g = std::make_unique<UfileGroup>();
    const Item c = entry("c", "c"), d = entry("d", "dd");
    g->addFile(c);
    g->addFile(d);
    g->customLoadItem = answer_missing();
    events_.clear();
    watch(*g);
    g->onFileReady = Fn_file_ready([&](const Item&) {
        ++ready;
        g.reset();
    });
    g->load();
    serve(url_of(*d), "dd");
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(g, nullptr);
    // d is compared and requested first, so its report destroys the group. onStart had come inside
    // load with 1 + 2 = 3 bytes; nothing follows it.
    EXPECT_THAT(events_, ElementsAre("start 3"));
}

TEST_F(UfileGroupTest, AGroupDestroyedByItsOwnOnCompleteStopsThere) {
    auto g = std::make_unique<UfileGroup>();
    const Item a = entry("a", "a"), b = entry("b", "bb");
    g->addFile(a);
    g->addFile(b);
    g->customLoadItem = answer_present();
    int completes = 0;
    g->onComplete = Action([&] {
        ++completes;
        // The group goes away inside its last callback, with load still on the stack, so load must
        // end without reading the group again.
        g.reset();
    });
    g->load();
    EXPECT_EQ(completes, 1);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(a->aaa, 2);
}

}  // namespace
}  // namespace dlaunch
