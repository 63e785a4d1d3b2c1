// The download manager and a server's Retry-After: the held origin's requests wait, the
// manager's own retries included, while requests to other origins go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "engine/host_bridge.h"
#include "net/retry_after.h"
#include "net/www_fixture.h"
#include "util/backoff.h"

namespace dlaunch {
namespace {

using engine::HttpResult;
using engine::LogKind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WwwRetryAfterTest : public test::WwwTest {
  protected:
    void SetUp() override {
        WwwTest::SetUp();
        origin_holds().clear();
        Backoff::set_uniform([] { return 0.0; });
    }
    void TearDown() override {
        Backoff::set_uniform(nullptr);
        origin_holds().clear();
        WwwTest::TearDown();
    }
    // An IMF date `s` seconds from the virtual clock's now.
    std::string http_date(int64_t s) const {
        const std::time_t t =
            static_cast<std::time_t>(engine::utc_ms_of_local(clock_->local_ms()) / 1000 + s);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return text;
    }
    // Ends the running request `r` with `status` and its Retry-After.
    static void answer(engine::FakeHttpRequest& r, int32_t status, std::string retry_after) {
        r.status = status;
        r.retry_after = std::move(retry_after);
        r.fail(HttpResult::protocol_error, "HTTP " + std::to_string(status) + " for " + r.url);
    }
};

TEST_F(WwwRetryAfterTest, TheManagersRetryWaitsAsLongAsTheAnswerAsks) {
    struct Case {
        const char* name;
        int32_t status;
        std::string retry_after;  // "date+S": an HTTP-date S seconds from the failure
        double u;                 // the jitter draw
        int64_t hold_ms;
    } const cases[] = {
        {"503, seconds", 503, "30", 0.0, 30000},
        {"429, seconds", 429, " 5 ", 0.0, 5000},
        {"an HTTP-date", 503, "date+45", 0.0, 45000},
        {"above the cap", 503, "900", 0.0, 600000},
        {"the jitter on top", 503, "30", 0.5, 33000},
        {"the jitter on top of the cap", 429, "86400", 0.5, 660000},
        {"a date in the past", 503, "date-10", 0.0, 0},
        {"malformed", 503, "soon", 0.0, 0},
        {"zero", 503, "0", 0.0, 0},
        {"a 500 asks no pause", 500, "30", 0.0, 0},
    };
    static double draw = 0;
    Backoff::set_uniform([] { return draw; });
    // HTTP-dates name whole seconds.
    clock_->set(clock_->local_ms() / 1000 * 1000);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw = c.u;
        const std::string url = "http://h" + std::to_string(n++) + ":8080/f";
        const size_t first = http_->count();
        www_->load(url, calls_.fn("f"));
        frames_until_requests(first + 1);
        answer(http_->last(), c.status,
               c.retry_after.starts_with("date") ? http_date(std::stoll(c.retry_after.substr(4)))
                                                 : c.retry_after);
        frame();
        const int64_t failed_at = clock_->local_ms();
        if (c.hold_ms > 0) {
            clock_->set(failed_at + c.hold_ms - 1);
            frames(3);
            EXPECT_EQ(http_->count(), first + 1) << "asked again 1 ms early";
            EXPECT_EQ(www_->_wreq.size(), 1u);
            clock_->set(failed_at + c.hold_ms);
        }
        frame();
        ASSERT_EQ(http_->count(), first + 2);
        EXPECT_EQ(http_->last().url, url + "?__retry=1");
        http_->last().succeed("ok");
        frame();
    }
    EXPECT_THAT(lines(LogKind::warning),
                Contains(HasSubstr("[www] http://h0:8080 answered HTTP 503 with Retry-After 30 - "
                                   "no request to it for 30000 ms")));
    EXPECT_THAT(lines(LogKind::warning),
                Contains(HasSubstr("with a Retry-After that is malformed or past, ignored: soon")));
}

TEST_F(WwwRetryAfterTest, AHeldOriginKeepsAllItsRequestsWaitingAndNoneOfAnotherOrigin) {
    www_->load("http://cdn.test/a.bin?m=1", calls_.fn("a"));
    frames_until_requests(1);
    answer(http_->last(), 503, "30");
    frame();
    const int64_t held_at = clock_->local_ms();
    // Queued behind the held retry: a new request to the same origin with another mark, and
    // one to another port, another scheme and another host.
    www_->load("http://cdn.test/b.bin?m=2", calls_.fn("b"));
    www_->load("http://cdn.test:81/c.bin", calls_.fn("c"));
    www_->load("https://cdn.test/d.bin", calls_.fn("d"));
    www_->load("http://api.test/e", calls_.fn("e"));
    frames(2);
    EXPECT_THAT(requested(), ElementsAre("http://cdn.test/a.bin?m=1", "http://cdn.test:81/c.bin",
                                         "https://cdn.test/d.bin", "http://api.test/e"));
    EXPECT_THAT(waiting(), ElementsAre("http://cdn.test/a.bin?m=1", "http://cdn.test/b.bin?m=2"));
    for (engine::FakeHttpRequest* r : http_->running()) r->succeed("ok");
    frame();
    clock_->set(held_at + 30000);
    frames(2);
    ASSERT_EQ(http_->count(), 6u);
    EXPECT_EQ(http_->at(4).url, "http://cdn.test/a.bin?m=1&__retry=1");
    EXPECT_EQ(http_->at(5).url, "http://cdn.test/b.bin?m=2");
}

TEST_F(WwwRetryAfterTest, TheRetryHookMayPointTheRetryElsewhere) {
    C_wwwreq* r = www_->load("http://a.test/f", calls_.fn("f"));
    int hooked = 0;
    r->onRetry = [&hooked](C_wwwData& d) {
        ++hooked;
        d.req->url = "http://b.test/f";
    };
    frames_until_requests(1);
    answer(http_->last(), 503, "30");
    frame();
    frames_until_requests(2);
    EXPECT_EQ(hooked, 1);
    // Another origin: no wait for the hold of the first.
    EXPECT_EQ(http_->last().url, "http://b.test/f?__retry=1");
    http_->last().succeed("ok");
    frame();
    ASSERT_EQ(calls_.finals().size(), 1u);
    EXPECT_EQ(calls_.finals()[0]->errcode, 0);
    // The hook belongs to one request: the recycled record carries none.
    EXPECT_FALSE(www_->load("http://c.test/g")->onRetry);
}

}  // namespace
}  // namespace dlaunch
