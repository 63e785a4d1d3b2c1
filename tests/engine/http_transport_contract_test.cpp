// The contract every HTTP transport keeps (engine/http.h), run over the real one against a
// loopback server and over the scripted one. A small driver per transport plays the server's
// part: each case says what the server answers (status, body, with or without Content-Length)
// and the request's byte limit, and then what the caller sees.
//
// The byte limit as the real transport counts it: the piece of a body that would take it past
// the limit is refused whole and a length announced past it is refused before the first byte,
// so downloaded_bytes() never passes the limit. The status is judged before the size: an error
// page longer than the limit is still its status's error.
//
// What is not here is one transport's own: the request as the server sees it, curl's failure
// texts, TLS, redirects, connection reuse and the partial file's bytes and resumes
// (curl_http_transport_test.cpp, curl_resume_test.cpp); the fake's script and record
// (fake_http_transport_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/curl_http_transport.h"
#include "engine/http.h"
#include "engine/testing/fake_http_transport.h"
#include "support/closed_port.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch::engine {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// What the server answers to a path.
struct Answer {
    int status = 200;
    std::string body;
    // With a Content-Length; false: chunked, without one.
    bool announced = true;
    // Sends only the first `stall_at` bytes of the body, then nothing until the client leaves.
    std::optional<size_t> stall_at;
    // Sent as the answer's Retry-After header when not empty.
    std::string retry_after;
};

Answer answer(int status, std::string body, bool announced = true,
              std::optional<size_t> stall_at = std::nullopt) {
    return {status, std::move(body), announced, stall_at, {}};
}

// The real transport against a loopback server.
class CurlDriver {
  public:
    static constexpr const char* kName = "Curl";

    HttpTransport& http() { return http_; }
    std::string url(const std::string& path) const { return server_.url(path); }
    // An address whose connections are refused.
    std::string refused_url(const std::string& path) const { return closed_.url(path); }

    void serve(const std::string& path, const Answer& a) {
        test::Reply reply;
        reply.status = a.status;
        reply.body = a.body;
        if (a.stall_at) {
            reply.fault = a.announced ? test::Fault::stall : test::Fault::chunk_stall;
            reply.at = *a.stall_at;
        } else if (!a.announced) {
            reply.fault = test::Fault::chunked;
        }
        if (!a.retry_after.empty()) reply.headers.emplace_back("Retry-After", a.retry_after);
        server_.set(path, reply);
    }

    // Lets the network run until `done` holds; false when it does not within 20 s.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (http_.in_flight() == 0)
                std::this_thread::yield();  // nothing to wait on: the condition is elsewhere
            else
                http_.wait_for_activity(50);
        }
        return true;
    }

  private:
    test::TestHttpServer server_;
    test::ClosedPort closed_;
    CurlHttpTransport http_;  // after the server: closes its connections first
};

// The scripted transport, each request scripted as the real transport takes the answer: the
// status as the script sets it, an error status a protocol error in the real transport's words (it
// ends the transfer at its headers); a body is announced when it has a length, then delivered in
// one piece, as a small body comes off the network.
class FakeDriver {
  public:
    static constexpr const char* kName = "Fake";

    HttpTransport& http() { return http_; }
    std::string url(const std::string& path) const { return "http://fake.test" + path; }
    std::string refused_url(const std::string& path) const { return "http://refused.test" + path; }

    void serve(const std::string& path, const Answer& a) { routes_[path] = a; }

    // Answers every running request not answered yet; false when `done` does not hold once
    // nothing is left to answer.
    bool run_until(const std::function<bool()>& done) {
        for (;;) {
            if (done()) return true;
            bool moved = false;
            for (FakeHttpRequest* r : http_.running())
                if (answered_.insert(r).second) {
                    respond(*r);
                    moved = true;
                }
            if (!moved) return done();
        }
    }

  private:
    void respond(FakeHttpRequest& r) {
        if (r.url.starts_with(refused_url("/"))) {
            r.fail(HttpResult::connection_error, "GET " + r.url + ": Couldn't connect to server");
            return;
        }
        const std::string path = r.url.substr(url("").size(), r.url.find('?') - url("").size());
        const auto it = routes_.find(path);
        const Answer a = it != routes_.end() ? it->second : answer(404, "no such path");
        r.status = a.status;
        r.retry_after = a.retry_after;
        // An error status ends the transfer at its headers.
        if (a.status >= 400) {
            r.fail(HttpResult::protocol_error,
                   "HTTP " + std::to_string(a.status) + " for " + r.url);
            return;
        }
        if (a.announced) r.announce(a.body.size());
        if (a.stall_at) {
            r.deliver(std::string_view(a.body).substr(0, *a.stall_at));
            return;
        }
        r.deliver(a.body);
        r.succeed();
    }

    FakeHttpTransport http_;
    std::map<std::string, Answer> routes_;
    std::set<FakeHttpRequest*> answered_;
};

template <class Driver>
class HttpTransportContract : public test::TestEnv {
  protected:
    std::unique_ptr<HttpRequest> get(const std::string& url, uint64_t limit = 0) {
        auto r = d_.http().get(url);
        r->set_byte_limit(limit);
        r->send();
        return r;
    }
    bool finish(HttpRequest& r) {
        return d_.run_until([&] { return r.is_done(); });
    }
    static std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

    Driver d_;
};

using Transports = ::testing::Types<CurlDriver, FakeDriver>;
class TransportNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return T::kName;
    }
};
TYPED_TEST_SUITE(HttpTransportContract, Transports, TransportNames);

TYPED_TEST(HttpTransportContract, EachAnswerEndsAsTheContractSays) {
    enum class Error { none, status, limit };
    struct Case {
        const char* name;
        Answer answer;
        uint64_t limit;  // 0: none
        // What the caller sees once the request is done.
        HttpResult result;
        Error error;
        // downloaded_bytes(): exactly `bytes`, or at most the limit when the body passed it
        // unannounced (the pieces the network brought before the one that passed it).
        std::optional<uint64_t> bytes;
        float progress;
    };
    const std::string big = test::binary(3 * 1024 * 1024 + 17);  // many writes of the network
    const std::string page(1000, 'x');
    const Case cases[] = {
        {"plain body", answer(200, big), 0, HttpResult::success, Error::none, big.size(), 1},
        {"plain body, no length", answer(200, big, false), 0, HttpResult::success, Error::none,
         big.size(), 1},
        {"empty body", answer(200, ""), 0, HttpResult::success, Error::none, 0, 1},
        {"error status with a body", answer(404, "no such file"), 0, HttpResult::protocol_error,
         Error::status, 0, 0},
        {"error status with a body, no length", answer(500, "oops", false), 0,
         HttpResult::protocol_error, Error::status, 0, 0},
        // The status is judged before the size.
        {"error page past the limit", answer(404, page), 64, HttpResult::protocol_error,
         Error::status, 0, 0},
        {"error page past the limit, no length", answer(404, page, false), 64,
         HttpResult::protocol_error, Error::status, 0, 0},
        {"exactly the limit", answer(200, page), 1000, HttpResult::success, Error::none, 1000, 1},
        {"exactly the limit, no length", answer(200, page, false), 1000, HttpResult::success,
         Error::none, 1000, 1},
        // Refused before the first byte.
        {"one byte past", answer(200, page + "!"), 1000, HttpResult::data_processing_error,
         Error::limit, 0, 0},
        {"one byte past, no length", answer(200, page + "!", false), 1000,
         HttpResult::data_processing_error, Error::limit, std::nullopt, 0},
        {"far past, no length", answer(200, big, false), 50000, HttpResult::data_processing_error,
         Error::limit, std::nullopt, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/r" + std::to_string(n++);
        this->d_.serve(path, c.answer);
        const std::string url = this->d_.url(path + "?v=1");
        auto r = this->get(url, c.limit);
        ASSERT_TRUE(this->finish(*r));

        EXPECT_TRUE(r->is_done());
        EXPECT_EQ(r->result(), c.result) << r->error();
        switch (c.error) {
            case Error::none:
                EXPECT_EQ(r->error(), "");
                break;
            case Error::status:
                EXPECT_EQ(r->error(), "HTTP " + std::to_string(c.answer.status) + " for " + url);
                break;
            case Error::limit:
                // In each transport's words.
                EXPECT_THAT(r->error(),
                            AllOf(HasSubstr(url),
                                  HasSubstr("limit of " + std::to_string(c.limit) + " bytes")));
                break;
        }
        EXPECT_EQ(r->passed_limit(), c.error == Error::limit);
        EXPECT_EQ(r->status(), c.answer.status);
        if (c.bytes) {
            EXPECT_EQ(r->downloaded_bytes(), *c.bytes);
        } else {
            EXPECT_LE(r->downloaded_bytes(), c.limit);
        }
        EXPECT_FLOAT_EQ(r->download_progress(), c.progress);
        EXPECT_EQ(r->partial_error(), "");
        if (c.result == HttpResult::success) {
            EXPECT_TRUE(this->text(r->take_body()) == c.answer.body);
        }
        EXPECT_TRUE(r->take_body().empty()) << "the body is handed over once, on success only";
        EXPECT_EQ(this->d_.http().in_flight(), 0u);
    }
}

TYPED_TEST(HttpTransportContract, TheRetryAfterOfTheAnswerIsHandedOnAsSent) {
    struct Case {
        const char* name;
        int status;
        std::string retry_after;
    } const cases[] = {
        {"seconds with a 503", 503, "30"},
        {"a date with a 429", 429, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"with a success", 200, "5"},
        {"none", 503, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/ra" + std::to_string(n++);
        Answer a = answer(c.status, "busy");
        a.retry_after = c.retry_after;
        this->d_.serve(path, a);
        auto r = this->get(this->d_.url(path));
        ASSERT_TRUE(this->finish(*r));
        EXPECT_EQ(r->status(), c.status);
        EXPECT_EQ(r->retry_after(), c.retry_after);
    }
}

TYPED_TEST(HttpTransportContract, ARunningTransferShowsItsBytesAndProgressUntilAbortEndsIt) {
    this->d_.serve("/slow", answer(200, test::binary(1000), true, 250));
    auto r = this->get(this->d_.url("/slow"));
    ASSERT_TRUE(this->d_.run_until([&] { return r->downloaded_bytes() == 250; }));
    EXPECT_FALSE(r->is_done());
    EXPECT_EQ(r->result(), HttpResult::in_progress);
    EXPECT_EQ(r->error(), "");
    EXPECT_FALSE(r->passed_limit());
    EXPECT_EQ(r->partial_error(), "");
    EXPECT_FLOAT_EQ(r->download_progress(), 0.25f);
    EXPECT_TRUE(r->take_body().empty());
    EXPECT_EQ(this->d_.http().in_flight(), 1u);

    r->abort();
    EXPECT_TRUE(r->is_done());
    EXPECT_EQ(r->result(), HttpResult::connection_error);
    EXPECT_EQ(r->error(), "aborted");
    EXPECT_FALSE(r->passed_limit());
    EXPECT_EQ(r->downloaded_bytes(), 250u);
    EXPECT_TRUE(r->take_body().empty());
    EXPECT_EQ(this->d_.http().in_flight(), 0u);
    r->abort();
    EXPECT_EQ(r->error(), "aborted");

    // The transport goes on serving others.
    this->d_.serve("/next", answer(200, "next"));
    auto next = this->get(this->d_.url("/next"));
    ASSERT_TRUE(this->finish(*next));
    EXPECT_EQ(this->text(next->take_body()), "next");
}

TYPED_TEST(HttpTransportContract, ABodyOfUnknownLengthShowsNoProgressWhileItRuns) {
    this->d_.serve("/stream", answer(200, test::binary(1000), false, 300));
    auto r = this->get(this->d_.url("/stream"));
    ASSERT_TRUE(this->d_.run_until([&] { return r->downloaded_bytes() == 300; }));
    EXPECT_FALSE(r->is_done());
    EXPECT_EQ(r->download_progress(), 0.0f);
}

TYPED_TEST(HttpTransportContract, AbortChangesNothingOfAnEndedRequest) {
    this->d_.serve("/a", answer(200, "body"));
    auto r = this->get(this->d_.url("/a"));
    ASSERT_TRUE(this->finish(*r));
    r->abort();
    EXPECT_EQ(r->result(), HttpResult::success);
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(this->text(r->take_body()), "body");
}

TYPED_TEST(HttpTransportContract, ARequestAbortedBeforeItIsSentStaysAborted) {
    this->d_.serve("/a", answer(200, "body"));
    auto r = this->d_.http().get(this->d_.url("/a"));
    r->abort();
    EXPECT_TRUE(r->is_done());
    EXPECT_EQ(r->result(), HttpResult::connection_error);
    EXPECT_EQ(r->error(), "aborted");
    r->send();
    EXPECT_EQ(this->d_.http().in_flight(), 0u);
    ASSERT_TRUE(this->finish(*r));
    EXPECT_EQ(r->error(), "aborted");
    EXPECT_TRUE(r->take_body().empty());
}

TYPED_TEST(HttpTransportContract, DisposeEndsARunningTransferAndDropsABody) {
    this->d_.serve("/slow", answer(200, test::binary(1000), true, 10));
    auto running = this->get(this->d_.url("/slow"));
    ASSERT_TRUE(this->d_.run_until([&] { return running->downloaded_bytes() == 10; }));
    running->dispose();
    EXPECT_TRUE(running->is_done());
    EXPECT_EQ(running->result(), HttpResult::connection_error);
    EXPECT_EQ(running->error(), "aborted");
    EXPECT_TRUE(running->take_body().empty());
    EXPECT_EQ(this->d_.http().in_flight(), 0u);

    this->d_.serve("/a", answer(200, "body"));
    auto ended = this->get(this->d_.url("/a"));
    ASSERT_TRUE(this->finish(*ended));
    ended->dispose();
    EXPECT_TRUE(ended->take_body().empty());
}

TYPED_TEST(HttpTransportContract, DestroyingARunningRequestAbortsIt) {
    this->d_.serve("/slow", answer(200, test::binary(1000), true, 10));
    auto r = this->get(this->d_.url("/slow"));
    ASSERT_TRUE(this->d_.run_until([&] { return r->downloaded_bytes() == 10; }));
    EXPECT_EQ(this->d_.http().in_flight(), 1u);
    r.reset();
    EXPECT_EQ(this->d_.http().in_flight(), 0u);

    this->d_.serve("/next", answer(200, "next"));
    auto next = this->get(this->d_.url("/next"));
    ASSERT_TRUE(this->finish(*next));
    EXPECT_EQ(this->text(next->take_body()), "next");
}

TYPED_TEST(HttpTransportContract, ARefusedConnectionIsAConnectionErrorNamingTheAddress) {
    const std::string url = this->d_.refused_url("/a");
    auto r = this->get(url, 100);
    ASSERT_TRUE(this->finish(*r));
    EXPECT_EQ(r->result(), HttpResult::connection_error);
    EXPECT_THAT(r->error(), HasSubstr(url));
    EXPECT_FALSE(r->passed_limit());
    EXPECT_EQ(r->status(), 0);
    EXPECT_EQ(r->downloaded_bytes(), 0u);
    EXPECT_EQ(r->download_progress(), 0.0f);
    EXPECT_TRUE(r->take_body().empty());
    EXPECT_EQ(this->d_.http().in_flight(), 0u);
}

// An answer that names no validator keeps no file: nobody could ask for the rest of it later.
TYPED_TEST(HttpTransportContract, APartialFileChangesNothingOfAnAnswerWithoutValidator) {
    const std::string part = this->path("a.bin.part");
    const std::string body = test::binary(5000);
    this->d_.serve("/a", answer(200, body));
    auto r = this->d_.http().get(this->d_.url("/a"));
    r->set_partial_file(part);
    r->send();
    EXPECT_EQ(r->partial_error(), "");
    ASSERT_TRUE(this->finish(*r));
    EXPECT_EQ(r->result(), HttpResult::success) << r->error();
    EXPECT_EQ(r->partial_error(), "");
    EXPECT_TRUE(this->text(r->take_body()) == body);
    EXPECT_FALSE(test::file_exists(part));
}

TYPED_TEST(HttpTransportContract, PostsAreAnsweredAsGetsAre) {
    this->d_.serve("/post", answer(200, "stored"));
    HttpForm form;
    form.add_field("k", "v");
    form.add_file("log", "line\n", "app.log");
    std::unique_ptr<HttpRequest> posts[] = {
        this->d_.http().post_form(this->d_.url("/post"), form),
        this->d_.http().post_urlencoded(this->d_.url("/post"), "k=v"),
        this->d_.http().post_urlencoded(this->d_.url("/missing"), "k=v"),
    };
    for (auto& r : posts) r->send();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(this->finish(*posts[i]));
        EXPECT_EQ(posts[i]->result(), HttpResult::success) << posts[i]->error();
        EXPECT_EQ(this->text(posts[i]->take_body()), "stored");
    }
    ASSERT_TRUE(this->finish(*posts[2]));
    EXPECT_EQ(posts[2]->result(), HttpResult::protocol_error);
    EXPECT_EQ(posts[2]->error(), "HTTP 404 for " + this->d_.url("/missing"));
}

}  // namespace
}  // namespace dlaunch::engine
