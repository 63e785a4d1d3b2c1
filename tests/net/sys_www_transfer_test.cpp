// One download through the manager: its report, retries, stall time-out, progress events,
// POST bodies, byte limit, plug-in handlers and failing callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/www_fixture.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using engine::HttpResult;
using engine::LogKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The usual rhythm: load queues a request, a frame starts it, the fake request is told what
// arrives or how it ends, and a further frame lets the manager notice and report it. Checks made
// before that frame see the old state.
class WwwTransferTest : public test::WwwTest {};

TEST_F(WwwTransferTest, ASuccessHandsTheBodyToTheRequesterWhoMayKeepIt) {
    E_ini::log = 1;
    BytesRef kept;
    www_->load("http://h/a", [&](C_wwwData& d) {
        calls_.fn("a")(d);
        // Copies the reference and not the bytes, so the array outlives the call even though the
        // loader then clears its own rawData.
        kept = d.rawData;
    });
    frame();
    http_->last().succeed("hello");
    frame();

    ASSERT_EQ(calls_.all.size(), 1u);
    const test::WwwCall& c = calls_.all[0];
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.errcode, 0);
    EXPECT_EQ(c.err_msg, std::nullopt);
    EXPECT_EQ(c.bytes, 5u);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), "hello");
    // The loader has let go of the body; the requester's array is its own.
    EXPECT_EQ(www_->_loader_pool.back()->rawData, nullptr);
    // A loader still holding the array would make this 3.
    EXPECT_EQ(kept.use_count(), 2);  // kept and the recorded call

    EXPECT_THAT(lines(LogKind::info),
                ElementsAre(" 开始下载 http://h/a", " http://h/a 下载结束,dataLen= 5 err= 0 # "));
    EXPECT_THAT(lines(LogKind::error), IsEmpty());
}

// Each attempt fails another way; only the last one reaches the requester.
TEST_F(WwwTransferTest, AFailingRequestIsTriedFourTimesAtMarkedUrlsAndReportedOnce) {
    E_ini::log = 1;
    // The default retry count stays in force here: one plain attempt, then three marked ones
    // numbered from 1. The first address continues as /f?__retry=1, the second, which already has
    // a query, as /f?v=2&__retry=1. Each attempt replaces the number and does not add another
    // mark.
    struct Case {
        std::string url;
        std::string mark;
    } const cases[] = {{"http://h/f", "?__retry="}, {"http://h/f?v=2", "&__retry="}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        console_->lines.clear();
        calls_.all.clear();
        // The transport keeps its requests from case to case, so the second case starts at 4 and
        // first waits for request 4 + 0 + 1 = 5.
        const size_t first = http_->count();
        www_->load(c.url, calls_.fn("f"));

        for (int attempt = 0; attempt < 4; ++attempt) {
            frames_until_requests(first + attempt + 1);
            engine::FakeHttpRequest& r = http_->last();
            switch (attempt) {
                case 0:
                    r.fail(HttpResult::connection_error, "refused");
                    break;
                case 1:
                    r.fail(HttpResult::protocol_error, "HTTP 503");
                    break;
                case 2:  // stalls
                    // No bytes came, so one millisecond past the timeout is enough for the next
                    // frame to give up the attempt. The requester hears nothing of it, since a
                    // retry is left.
                    clock_->advance(www_->timeout + 1);
                    break;
                case 3:
                    r.fail(HttpResult::data_processing_error, "write failed");
                    break;
            }
            frame();
        }
        frames(3);

        std::vector<std::string> expected = {c.url};
        for (int k = 1; k <= 3; ++k) expected.push_back(c.url + c.mark + std::to_string(k));
        const std::vector<std::string> all = requested();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(first), all.end()),
                  expected);
        ASSERT_EQ(calls_.all.size(), 1u);
        const test::WwwCall& f = calls_.all[0];
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(f.errcode, 4);
        EXPECT_EQ(f.err_msg, "write failed");
        // The report names the address of the last attempt, mark included, so a requester cannot
        // simply compare it with the address it passed to load.
        EXPECT_EQ(f.url, expected[3]);
        EXPECT_EQ(f.body, nullptr);
        EXPECT_EQ(f.retry, 3);
        EXPECT_THAT(lines(LogKind::info),
                    ElementsAre(" 开始下载 " + expected[0], " " + expected[0] + " 准备重试,第 1 次",
                                " 开始下载 " + expected[1], " " + expected[1] + " 准备重试,第 2 次",
                                " 开始下载 " + expected[2], " " + expected[2] + " 准备重试,第 3 次",
                                " 开始下载 " + expected[3]));
        EXPECT_THAT(lines(LogKind::error),
                    ElementsAre("E " + expected[3] + " 下载结束,dataLen= 0 err= 4 # write failed"));
        // The record went back to the pool with its attempts cleared; otherwise its next user
        // would start with fewer retries.
        EXPECT_EQ(www_->_pool.back()->retry, 0);
    }
}

TEST_F(WwwTransferTest, AnAbsenceMarkedFinalIsAskedOnceWhileOtherFailuresAreRetried) {
    struct Case {
        const char* name;
        bool absence_is_final;
        int32_t status;  // 0: a refused connection
        int32_t attempts;
    } const cases[] = {
        {"404", true, 404, 1},
        {"410", true, 410, 1},
        {"503", true, 503, 4},
        {"refused", true, 0, 4},
        {"404 of a request without the mark", false, 404, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        const size_t first = http_->count();
        www_->load("http://h/_patches?_t1", calls_.fn("f"))->absenceIsFinal = c.absence_is_final;
        for (int32_t attempt = 0; attempt < c.attempts; ++attempt) {
            frames_until_requests(first + static_cast<size_t>(attempt) + 1);
            engine::FakeHttpRequest& r = http_->last();
            r.status = c.status;
            r.fail(c.status ? HttpResult::protocol_error : HttpResult::connection_error, "no");
            frame();
        }
        frames(3);
        EXPECT_EQ(http_->count() - first, static_cast<size_t>(c.attempts));
        ASSERT_EQ(calls_.finals().size(), 1u);
        EXPECT_EQ(calls_.finals()[0]->retry, c.attempts - 1);
        EXPECT_EQ(calls_.finals()[0]->status, c.status);
    }
    // The mark belongs to one request: the recycled record does not carry it on.
    EXPECT_FALSE(www_->load("http://h/next")->absenceIsFinal);
}

TEST_F(WwwTransferTest, AFinalFailureIsAnErrorLineAtAnyLogLevelAndTheClientKindsMapToCodes) {
    struct Case {
        HttpResult kind;
        int32_t code;
    } const cases[] = {{HttpResult::connection_error, 2},
                       {HttpResult::protocol_error, 3},
                       {HttpResult::data_processing_error, 4}};
    // At level 0 there are no info lines, and without retries the first failure is the final one,
    // so one error line is the whole trace of a request.
    E_ini::log = 0;
    www_->retry = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(engine::to_string(c.kind));
        console_->lines.clear();
        calls_.all.clear();
        www_->load("http://h/e", calls_.fn("e"));
        frame();
        http_->last().fail(c.kind, "why");
        frame();
        ASSERT_EQ(calls_.all.size(), 1u);
        EXPECT_EQ(calls_.all[0].errcode, c.code);
        EXPECT_THAT(lines(LogKind::error), ElementsAre("E http://h/e 下载结束,dataLen= 0 err= " +
                                                       std::to_string(c.code) + " # why"));
        EXPECT_THAT(lines(LogKind::info), IsEmpty());
    }
}

// The deadline is the last new byte plus timeout; time without bytes is what counts.
TEST_F(WwwTransferTest, AStallOfMoreThanTheTimeOutEndsWith998AndProgressOne) {
    struct Case {
        const char* name;
        std::vector<int64_t> bytes_at;  // ms after the start, one byte each
        int64_t deadline;               // ms after the start; the attempt ends just after it
    } const cases[] = {
        {"nothing at all", {}, 10000},
        {"a byte, then nothing", {4000}, 14000},
        {"bytes, then nothing", {3000, 9000, 17000}, 27000},
    };
    www_->retry = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        www_->load("http://h/s", calls_.fn("s"));
        frame();
        const int64_t t0 = clock_->local_ms();
        engine::FakeHttpRequest& r = http_->last();
        // Three bytes of 1000 are 0.3 percent, so the progress of 1 in the final report comes from
        // the attempt having ended, not from the bytes received.
        r.announce(1000);

        for (int64_t at : c.bytes_at) {
            clock_->set(t0 + at);
            r.deliver(1);
            frame();
        }
        // Exactly at the deadline the attempt is still alive; it ends one millisecond later. In
        // the last case the byte at 17000 moves the deadline to 17000 + 10000 = 27000, and the
        // report comes at 27001.
        clock_->set(t0 + c.deadline);
        frame();
        EXPECT_THAT(calls_.finals(), IsEmpty());
        clock_->advance(1);
        frame();

        ASSERT_EQ(calls_.finals().size(), 1u);
        const test::WwwCall& f = *calls_.finals()[0];
        EXPECT_EQ(f.errcode, 998);
        EXPECT_EQ(f.err_msg, "timeout");
        EXPECT_EQ(f.progress, 1.0f);
        EXPECT_EQ(f.bytes, c.bytes_at.size());
    }
}

TEST_F(WwwTransferTest, ASlowSteadyTransferNeverTimesOut) {
    www_->load("http://h/slow", calls_.fn("slow"));
    frame();
    engine::FakeHttpRequest& r = http_->last();
    for (int s = 1; s <= 60; ++s) {
        clock_->advance(1000);
        // Bytes come at seconds 9, 18, 27, 36, 45 and 54. The gaps of 9 seconds stay under the 10
        // second limit, although the whole transfer takes six times as long. These six bytes and
        // the final one make the 7 checked below.
        if (s % 9 == 0) r.deliver(1);
        frame();
    }
    EXPECT_THAT(calls_.finals(), IsEmpty());
    EXPECT_EQ(http_->count(), 1u);

    r.succeed("!");
    frame();
    ASSERT_EQ(calls_.finals().size(), 1u);
    EXPECT_EQ(calls_.finals()[0]->errcode, 0);
    EXPECT_EQ(calls_.finals()[0]->bytes, 7u);
}

TEST_F(WwwTransferTest, ProgressEventsComeWhenProgressGrewByMoreThanOnePercentPerAttempt) {
    spend_budget_at_once();
    www_->retry = 1;
    www_->load("http://h/p", calls_.fn("p"));
    struct Step {
        uint64_t total_bytes;  // of 1000 announced
        bool event;
    };
    const Step first[] = {{5, false}, {11, true}, {20, false}, {22, true}, {500, true}};
    // The mark starts at 0 again, so small progress counts again.
    const Step second[] = {{5, false}, {15, true}, {16, false}};

    for (const auto& attempt : {std::vector<Step>(std::begin(first), std::end(first)),
                                std::vector<Step>(std::begin(second), std::end(second))}) {
        frames_until_requests(http_->count() + 1);
        engine::FakeHttpRequest& r = http_->last();
        r.announce(1000);
        for (const Step& s : attempt) {
            SCOPED_TRACE(s.total_bytes);
            const size_t before = calls_.all.size();
            r.deliver(s.total_bytes - r.received_count);
            frame();
            EXPECT_EQ(calls_.all.size(), before + (s.event ? 1 : 0));
        }
        r.fail(HttpResult::connection_error, "reset");
        frame();
    }
    EXPECT_THAT(calls_.tags(), ElementsAre("p@11", "p@22", "p@500", "p@15", "p"));
}

TEST_F(WwwTransferTest, PostSendsTheFormOrElseTheTextAndAFormWinsOverText) {
    using Method = engine::FakeHttpRequest::Method;
    auto form = std::make_shared<engine::HttpForm>();
    form->add_field("k", "v");
    struct Case {
        const char* name;
        bool post;
        bool with_form;
        const char* data;
        Method method;
        const char* body;
        bool both_logged;
    } const cases[] = {
        {"GET ignores a body", false, true, "a=1", Method::get, "", false},
        {"text", true, false, "a=1&b=2", Method::post_urlencoded, "a=1&b=2", false},
        {"empty text", true, false, "", Method::post_urlencoded, "", false},
        {"form", true, true, "", Method::post_form, "", false},
        {"form and text", true, true, "a=1", Method::post_form, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console_->lines.clear();
        // The options are set on the record that load returns, which works because the request is
        // not started before the next frame.
        C_wwwreq* q = www_->load("http://h/post");
        q->post = c.post;
        // Nothing clears the field otherwise: the pool hands records out again, so a form left
        // over from the first case would turn the text case into a form post.
        if (c.with_form) q->postForm = form;
        q->postData = c.data;
        frame();

        const engine::FakeHttpRequest& r = http_->last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.form.fields.size(), c.method == Method::post_form ? 1u : 0u);
        if (c.both_logged)
            EXPECT_THAT(
                lines(LogKind::error),
                ElementsAre("E http://h/post postData与postForm同时存在时，只有postForm生效"));
        else
            EXPECT_THAT(lines(LogKind::error), IsEmpty());
        www_->stopAll();
    }
    EXPECT_THAT(test::read_file(Eutil::logFile),
                HasSubstr("E http://h/post postData与postForm同时存在时，只有postForm生效\n"));
}

// A recycled record must come back as a plain GET with no limit, whatever its last use was.
TEST_F(WwwTransferTest, ABodyPastTheByteLimitFailsAtOnceAndTheRecycledRecordCarriesNoLimit) {
    // The same address would send the same body: no retry.
    www_->retry = 1;
    C_wwwreq* q = www_->load("http://h/big", calls_.fn("big"));
    q->maxBytes = 100;
    q->post = true;
    q->postData = "x=1";
    frames_until_requests(1);
    EXPECT_EQ(http_->last().byte_limit, 100u);
    http_->last().deliver(150);
    frame();
    // With one retry allowed, this frame would start a second request if the failure were an
    // ordinary one.
    frame();
    EXPECT_EQ(http_->count(), 1u);
    ASSERT_EQ(calls_.finals().size(), 1u);
    EXPECT_EQ(calls_.finals()[0]->errcode, 4);
    EXPECT_EQ(calls_.finals()[0]->body, nullptr);
    // The count may pass the limit by one byte at most, although 150 were sent.
    EXPECT_LE(calls_.finals()[0]->bytes, 101u);

    C_wwwreq* again = www_->load("http://h/big", calls_.fn("again"));
    // The checks that follow prove something only if the pool really hands out the record that
    // carried the limit and the body.
    EXPECT_EQ(again, q);
    EXPECT_EQ(again->maxBytes, 0u);
    EXPECT_FALSE(again->post);
    EXPECT_EQ(again->postData, "");
    frame();
    EXPECT_EQ(http_->last().byte_limit, 0u);
    EXPECT_EQ(http_->last().method, engine::FakeHttpRequest::Method::get);
    http_->last().deliver(150);
    http_->last().succeed();
    frame();
    ASSERT_EQ(calls_.finals().size(), 2u);
    EXPECT_EQ(calls_.finals()[1]->errcode, 0);
    EXPECT_EQ(calls_.finals()[1]->bytes, 150u);
}

TEST_F(WwwTransferTest, APluginHandlerSeesTheSuccessesOfItsActionBeforeTheRequester) {
    www_->retry = 0;
    www_->setPlugins(0, calls_.fn("plugin0"));
    www_->setPlugins(7, calls_.fn("old7"));
    // A second handler for an action replaces the first, so old7 must not turn up among the tags.
    www_->setPlugins(7, calls_.fn("plugin7"));
    struct Case {
        const char* name;
        int32_t action;
        bool ok;
        std::vector<std::string> tags;
    } const cases[] = {
        {"default action", 0, true, {"plugin0", "req"}},
        {"its own action", 7, true, {"plugin7", "req"}},
        {"a failure", 0, false, {"req"}},
        {"no handler", 5, true, {"req"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        // The action is set after load but before the frame that starts the request. Action 5 has
        // no handler and does not fall back to the one for 0.
        www_->load("http://h/x", calls_.fn("req"))->action = c.action;
        frame();
        if (c.ok)
            http_->last().succeed("b");
        else
            http_->last().fail(HttpResult::protocol_error, "404");
        frame();
        EXPECT_EQ(calls_.tags(), c.tags);
    }

    calls_.all.clear();
    www_->setPlugins(0, nullptr);
    www_->load("http://h/x", calls_.fn("req"));
    frame();
    http_->last().succeed("b");
    frame();
    EXPECT_THAT(calls_.tags(), ElementsAre("req"));
}

TEST_F(WwwTransferTest, AFailingCallbackIsLoggedAndTheStepGoesOn) {
    www_->retry = 0;
    www_->load("http://h/old", calls_.fn("old"));
    // Queued second, so this is the newer loader and the step visits it first; its exception comes
    // before old has had its turn.
    www_->load("http://h/new", [](C_wwwData& d) {
        if (!d.isComplete) throw std::runtime_error("bad progress");
        // This is not a std::exception, so there is no text to log and the line says unknown
        // exception.
        throw 42;
    });
    frames_until_requests(2);
    for (size_t i : {0u, 1u}) {
        http_->at(i).announce(10);
        http_->at(i).deliver(5);
    }
    frame();
    // The newer loader's failure did not keep the older one from its event.
    EXPECT_THAT(calls_.tags(), ElementsAre("old@500"));

    // Requests start in queue order, so index 1 is new. Old keeps running, which is why each pool
    // ends up with one element.
    http_->at(1).succeed();
    frame();
    EXPECT_THAT(lines(LogKind::error),
                ElementsAre("E [Progress] http://h/new std::runtime_error: bad progress",
                            "E http://h/new unknown exception"));
    // The final call's failure did not keep the record and the loader from their pools.
    EXPECT_EQ(www_->_pool.size(), 1u);
    EXPECT_EQ(www_->_loader_pool.size(), 1u);
    const std::string file = test::read_file(Eutil::logFile);
    EXPECT_THAT(file, HasSubstr("E [Progress] http://h/new std::runtime_error: bad progress\n"));
    EXPECT_THAT(file, HasSubstr("E http://h/new unknown exception\n"));
}

}  // namespace
}  // namespace dlaunch
