/*
 * Plays both ends of a faked HTTP exchange: the test keeps the HttpRequest that a caller would
 * hold and reaches the same request's scripted side through last() or at(i), numbered from 0 in
 * order of creation. A request has to be sent before its script may run; then announce, deliver,
 * succeed and fail stand for what the network does. A step that comes after the end returns false
 * and changes nothing. The transport's record of a request outlives the request object, so the
 * tests still read it after a reset.
 */
#include "engine/testing/fake_http_transport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dlaunch::engine {
namespace {

std::string body_of(HttpRequest& q) {
    const std::vector<uint8_t> b = q.take_body();
    return std::string(b.begin(), b.end());
}

// What the caller sees of the byte limit is the contract's (http_transport_contract_test.cpp);
// here, how the script's steps meet it: each delivery is one piece of the body as the network
// brings it, refused whole when it would pass the limit, and an announced total is a
// Content-Length.
TEST(FakeHttpTransport, TheStepThatPassesTheByteLimitEndsTheRequestAndLaterStepsDoNothing) {
    struct Case {
        const char* name;
        uint64_t limit;
        std::vector<uint64_t> deliveries;
        uint64_t announced;  // before the deliveries; 0: nothing announced
        HttpResult result;
        // Bytes kept at the end. With limit 10 and deliveries {6, 6} the first 6 fit, the second
        // would make 12 and is refused whole, so 6 stay.
        uint64_t count;
    } const cases[] = {
        {"up to the limit across deliveries", 10, {4, 6}, 0, HttpResult::success, 10},
        {"past it across deliveries", 10, {6, 6}, 0, HttpResult::data_processing_error, 6},
        // Refused whole, so never built.
        {"far past it", 10, {1u << 30}, 0, HttpResult::data_processing_error, 0},
        {"announced past it", 10, {5}, 11, HttpResult::data_processing_error, 0},
        {"announced at it", 10, {5, 5}, 10, HttpResult::success, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpTransport t;
        std::unique_ptr<HttpRequest> q = t.get("http://h/a");
        q->set_byte_limit(c.limit);
        q->send();
        FakeHttpRequest& r = t.last();
        if (c.announced) r.announce(c.announced);
        for (uint64_t n : c.deliveries) r.deliver(n);
        // Read before succeed(), which ends the request itself: its return value has to tell
        // whether the request was still running.
        const bool ran = r.running();
        EXPECT_EQ(r.succeed(), ran);

        EXPECT_EQ(q->result(), c.result);
        EXPECT_EQ(r.limit_passed, c.result != HttpResult::success);
        EXPECT_EQ(q->downloaded_bytes(), c.count);
        EXPECT_EQ(r.received, std::string(c.count, '.'));
        if (c.result == HttpResult::success) {
            EXPECT_EQ(body_of(*q), std::string(c.count, '.'));
        } else {
            // The literal 10 fits because the cases share that limit; a case with another limit
            // needs the text built from c.limit.
            EXPECT_EQ(q->error(), "'http://h/a': body passed its limit of 10 bytes");
            EXPECT_FALSE(r.deliver(1));
            EXPECT_FALSE(r.announce(1));
            EXPECT_EQ(q->downloaded_bytes(), c.count);
        }
    }
}

TEST(FakeHttpTransport, DisposingOfARunningRequestAbortsIt) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> q = t.get("http://h/a");
    q->send();
    t.last().deliver(3);
    q->dispose();
    EXPECT_TRUE(t.last().aborted);
    EXPECT_TRUE(t.last().disposed);
    // The 3 bytes delivered above are dropped along with the request.
    EXPECT_TRUE(t.last().received.empty());
    EXPECT_FALSE(t.last().succeed("late"));
}

TEST(FakeHttpTransport, DroppingARunningRequestAbortsItAndEndedOnesStayAsTheyEnded) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> a = t.get("http://h/a");
    std::unique_ptr<HttpRequest> b = t.post_urlencoded("http://h/b", "k=v");
    a->send();
    b->send();
    t.at(1).succeed("ok");
    EXPECT_EQ(t.in_flight(), 1u);

    // Aborting a request that has already succeeded must not turn its result into an error, which
    // the checks on at(1) confirm.
    b->abort();
    b.reset();
    a.reset();

    EXPECT_TRUE(t.at(0).aborted);
    EXPECT_TRUE(t.at(0).destroyed);
    EXPECT_EQ(t.at(0).result, HttpResult::connection_error);
    EXPECT_EQ(t.at(0).error, "aborted");
    EXPECT_FALSE(t.at(1).aborted);
    EXPECT_EQ(t.at(1).result, HttpResult::success);
    EXPECT_EQ(t.in_flight(), 0u);
    // Late script steps on an ended request change nothing.
    EXPECT_FALSE(t.at(1).fail(HttpResult::protocol_error, "late"));
    EXPECT_EQ(t.at(1).result, HttpResult::success);
}

TEST(FakeHttpTransport, ProgressFollowsTheAnnouncedTotal) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> q = t.get("http://h/a");
    q->send();
    FakeHttpRequest& r = t.last();
    r.deliver(10);
    EXPECT_EQ(q->download_progress(), 0.0f);  // length unknown
    r.announce(40);
    // 10 of 40 bytes. The total may come after the first bytes and still counts those already
    // received.
    EXPECT_FLOAT_EQ(q->download_progress(), 0.25f);
    // The last 30 bytes bring the body to the announced 40.
    r.succeed(std::string(30, '.'));
    EXPECT_FLOAT_EQ(q->download_progress(), 1.0f);
}

TEST(FakeHttpTransport, ScriptingARequestThatWasNeverSentIsATestError) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> q = t.get("http://h/never");
    // Unlike a late step, which returns false, a step before send() throws, so a mistake in a
    // test's script can't pass unnoticed.
    EXPECT_THROW(t.last().deliver(1), std::logic_error);
    EXPECT_THROW(t.last().succeed(), std::logic_error);
    EXPECT_THROW(t.at(1), std::out_of_range);
}

}  // namespace
}  // namespace dlaunch::engine
