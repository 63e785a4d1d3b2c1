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

// The limit is emulated as the real transport enforces it: passing it ends the transfer with a
// data processing error, holding no more than one byte past it.
TEST(FakeHttpTransport, ABodyPastItsByteLimitEndsAsADataProcessingError) {
    struct Case {
        const char* name;
        uint64_t limit;
        std::vector<uint64_t> deliveries;
        HttpResult result;
        uint64_t count;
    } const cases[] = {
        {"no limit", 0, {5, 5}, HttpResult::success, 10},
        {"exactly the limit", 10, {10}, HttpResult::success, 10},
        {"one byte past", 10, {11}, HttpResult::data_processing_error, 11},
        {"past it across deliveries", 10, {6, 6}, HttpResult::data_processing_error, 11},
        {"far past it", 10, {1u << 30}, HttpResult::data_processing_error, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpTransport t;
        std::unique_ptr<HttpRequest> q = t.get("http://h/a");
        q->set_byte_limit(c.limit);
        q->send();
        FakeHttpRequest& r = t.last();
        for (uint64_t n : c.deliveries) r.deliver(n);
        r.succeed();

        EXPECT_TRUE(q->is_done());
        EXPECT_EQ(q->result(), c.result);
        EXPECT_EQ(q->downloaded_bytes(), c.count);
        EXPECT_EQ(r.received.size(), c.count);
        if (c.result == HttpResult::success) {
            EXPECT_EQ(body_of(*q), std::string(c.count, '.'));
        } else {
            EXPECT_NE(q->error().find("limit of 10 bytes"), std::string::npos) << q->error();
            EXPECT_TRUE(q->take_body().empty());
        }
    }
}

TEST(FakeHttpTransport, DroppingARunningRequestAbortsItAndEndedOnesStayAsTheyEnded) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> a = t.get("http://h/a");
    std::unique_ptr<HttpRequest> b = t.post_urlencoded("http://h/b", "k=v");
    a->send();
    b->send();
    t.at(1).succeed("ok");
    EXPECT_EQ(t.in_flight(), 1u);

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
    EXPECT_FLOAT_EQ(q->download_progress(), 0.25f);
    r.succeed(std::string(30, '.'));
    EXPECT_FLOAT_EQ(q->download_progress(), 1.0f);
}

TEST(FakeHttpTransport, ScriptingARequestThatWasNeverSentIsATestError) {
    FakeHttpTransport t;
    std::unique_ptr<HttpRequest> q = t.get("http://h/never");
    EXPECT_THROW(t.last().deliver(1), std::logic_error);
    EXPECT_THROW(t.last().succeed(), std::logic_error);
    EXPECT_THROW(t.at(1), std::out_of_range);
}

}  // namespace
}  // namespace dlaunch::engine
