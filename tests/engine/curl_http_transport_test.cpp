/*
 * Drives the curl-backed HTTP transport against test servers and checks what a caller gets:
 * bodies, results, error texts, lane order and behaviour at teardown. A test scripts replies or
 * faults on a TestHttpServer, creates a request, sends it and polls until it has ended, because
 * transfers run beside the test thread. The server's log of requests is the second witness,
 * showing what really went over the wire. Server and transport are shared within one fixture test,
 * so open connections, paths and log entries carry over from one loop step to the next. The last
 * test covers the default transport behind http() and how a replacement is put in and taken out.
 */
#include "engine/curl_http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/files.h"
#include "engine/http.h"
#include "support/closed_port.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch::engine {
namespace {

using test::binary;
using test::ClosedPort;

using test::Fault;
using test::Reply;
using test::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Polls until `done()` holds, waiting on the transport in between; false after 20 s.
bool poll_until(HttpTransport& http, const std::function<bool()>& done) {
    // The steady clock keeps the deadline in place when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        // The deadline is looked at only between waits and after `done()` failed, so a condition
        // that already holds gives true however late it is. Returning false lets the caller's
        // ASSERT_TRUE fail instead of hanging the run.
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (http.in_flight() == 0)
            std::this_thread::yield();  // nothing to wait on: the condition is elsewhere
        else
            http.wait_for_activity(50);
    }
    return true;
}

// The request must have been sent already. True says only that it ended, not that it succeeded, so
// callers check result() as well.
bool finish(HttpTransport& http, HttpRequest& r) {
    return poll_until(http, [&] { return r.is_done(); });
}

// Built from the byte range, not from a C string, so zero bytes in a body are kept.
std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class CurlHttpTransportTest : public ::testing::Test {
  protected:
    // Returns a request that is already under way, owned by the caller; dropping it ends the
    // transfer. A limit of 0 sets no bound: the 2 MiB body further down arrives whole with it. The
    // limit has to be in place before send().
    std::unique_ptr<HttpRequest> get(const std::string& path, uint64_t limit = 0) {
        auto r = http_.get(server_.url(path));
        r->set_byte_limit(limit);
        r->send();
        return r;
    }

    TestHttpServer server_;
    CurlHttpTransport http_;  // after the server: closes its connections first
};

TEST_F(CurlHttpTransportTest, GetAsksForTheAddressAsGivenAndForNoEncoding) {
    server_.set_body("/files/a.bin", "a");

    // The query must reach the server as written, neither reordered nor with a parameter taken
    // out.
    auto r = get("/files/a.bin?v=3&__retry=1");
    ASSERT_TRUE(finish(http_, *r));
    EXPECT_EQ(r->result(), HttpResult::success);

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line(), "GET /files/a.bin?v=3&__retry=1");
    // Bodies are compared byte for byte, so none may come encoded.
    EXPECT_FALSE(seen[0].has_header("Accept-Encoding"));
}

TEST_F(CurlHttpTransportTest, PostFormSendsEveryFieldAndFilePart) {
    server_.set_body("/upload", "stored");
    HttpForm form;
    form.add_field("gcid", "17");
    // A space, `&`, `=` and bytes above 0x7f would need escaping in an urlencoded form; in a
    // multipart part they must travel as they are.
    form.add_field("note", "a b&c=d \xe4\xb8\xad");
    // The length is given because the content holds a zero byte: 7 bytes up to the newline, the
    // zero, then 6 more make 14. Without it the string would end after the first line.
    form.add_file("log", std::string("line 1\n\0line 2", 14), "app.log", "text/plain");
    // No content type is passed here; the part is expected to go out as application/octet-stream.
    form.add_file("blob", "xyz", "b.bin");

    auto r = http_.post_form(server_.url("/upload?k=1"), form);
    r->send();
    ASSERT_TRUE(finish(http_, *r));
    EXPECT_EQ(r->result(), HttpResult::success);
    EXPECT_EQ(text(r->take_body()), "stored");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line(), "POST /upload?k=1");
    EXPECT_THAT(seen[0].header("Content-Type"), StartsWith("multipart/form-data; boundary="));
    // For a large POST curl may add `Expect: 100-continue` by itself and hold the body back until
    // the server answers, which costs a wait on servers that don't.
    EXPECT_FALSE(seen[0].has_header("Expect"));
    struct Want {
        std::string name, value, file_name, content_type;
    };
    const Want want[] = {
        {"gcid", "17", "", ""},
        {"note", "a b&c=d \xe4\xb8\xad", "", ""},
        {"log", std::string("line 1\n\0line 2", 14), "app.log", "text/plain"},
        {"blob", "xyz", "b.bin", "application/octet-stream"},
    };
    // The count is compared first, so a surplus part fails the test; the search by name below
    // would not notice one. The order of the parts is left open.
    ASSERT_EQ(seen[0].parts.size(), std::size(want));
    for (const Want& w : want) {
        SCOPED_TRACE(w.name);
        auto it = std::find_if(seen[0].parts.begin(), seen[0].parts.end(),
                               [&](const auto& p) { return p.name == w.name; });
        ASSERT_NE(it, seen[0].parts.end());
        EXPECT_EQ(it->value, w.value);
        EXPECT_EQ(it->file_name, w.file_name);
        EXPECT_EQ(it->content_type, w.content_type);
    }
}

TEST_F(CurlHttpTransportTest, PostUrlencodedSendsTheTextUnchanged) {
    server_.set_body("/sd/extend", "{\"code\":0}");
    // The text is already encoded and ends in a field without a value. Encoding it again would
    // turn `%E4` into `%25E4`, and parsing and rebuilding it could lose `empty=`.
    const std::string body = "gcid=17&name=%E4%B8%AD&empty=";

    auto r = http_.post_urlencoded(server_.url("/sd/extend"), body);
    r->send();
    ASSERT_TRUE(finish(http_, *r));
    EXPECT_EQ(r->result(), HttpResult::success);
    EXPECT_EQ(text(r->take_body()), "{\"code\":0}");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].line(), "POST /sd/extend");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body, body);
}

// Plain, chunked and empty bodies are the contract's (http_transport_contract_test.cpp); these
// are servers that get it wrong or slow.
TEST_F(CurlHttpTransportTest, BodiesArriveAsTheServerSendsThem) {
    const std::string body = binary(40000);
    std::string flipped = body;
    // Inverting the bits changes each byte but not the length. Such a body still counts as a
    // success: the transport judges the length, so a caller who needs the right content has to
    // check it.
    for (char& c : flipped) c = static_cast<char>(~c);
    struct Case {
        const char* name;
        Fault fault;
        // For long_body this is the length the server announces: 100 for a body of 40000 bytes, so
        // the first 100 are expected and the rest is cut off.
        size_t at;
        std::string body, expected;
    } cases[] = {
        {"wrong bytes", Fault::wrong_bytes, 0, body, flipped},
        // The announced length wins.
        {"longer than announced", Fault::long_body, 100, body, body.substr(0, 100)},
        // Slow but steady: no overall time-out cuts it off.
        {"drip", Fault::drip, 0, "drip drip drip", "drip drip drip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        reply.body = c.body;
        reply.fault = c.fault;
        reply.at = c.at;
        server_.set("/b", reply);
        auto r = get("/b");
        ASSERT_TRUE(finish(http_, *r));
        EXPECT_EQ(r->result(), HttpResult::success) << r->error();
        EXPECT_EQ(r->downloaded_bytes(), c.expected.size());
        // Compared inside EXPECT_TRUE, so a mismatch doesn't print 40000 bytes of binary data.
        EXPECT_TRUE(text(r->take_body()) == c.expected);
    }
}

TEST_F(CurlHttpTransportTest, BytesPastTheAnnouncedLengthDoNotReachTheNextResponse) {
    server_.set_body("/long", binary(40000));
    server_.set_fault("/long", Fault::long_body, 100);
    server_.set_body("/after", "after");
    // Each round leaves 39900 surplus bytes behind the 100 announced ones. Were that connection
    // used again, the next response would begin with them. Repeating the pair also lets a
    // connection left by one round meet the next.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto r = get("/long");
        ASSERT_TRUE(finish(http_, *r));
        EXPECT_EQ(r->take_body().size(), 100u);
        auto after = get("/after");
        ASSERT_TRUE(finish(http_, *after));
        EXPECT_EQ(after->result(), HttpResult::success) << after->error();
        EXPECT_EQ(text(after->take_body()), "after");
    }
}

// Error statuses and what the caller sees of a refused connection are the contract's; these are
// the failures in curl's words.
TEST_F(CurlHttpTransportTest, FailuresReportTheirKindAndAddress) {
    ClosedPort closed;
    TestHttpServer tls(TestHttpServer::Scheme::https);
    tls.set_body("/x", "secret");
    const std::string body = binary(2000);
    server_.set_body("/reset", body);
    server_.set_fault("/reset", Fault::reset, 500);
    server_.set_body("/short", body);
    // The server announces all 2000 bytes and sends 500, hence the "1500 bytes remaining" expected
    // from curl below.
    server_.set_fault("/short", Fault::short_body, 500);
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(closed.port()) + "/x";
    server_.set_redirect("/to-ftp", ftp);

    struct Case {
        const char* name;
        std::string url;
        HttpResult expected;
        std::string error;   // exact; empty: "GET <url>: " and curl's text
        std::string detail;  // part of curl's text
    } cases[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(closed.port()) + "/a",
         HttpResult::connection_error, "", "Couldn't connect"},
        {"reset mid-body", server_.url("/reset"), HttpResult::connection_error, "", "reset"},
        {"shorter than announced", server_.url("/short"), HttpResult::connection_error, "",
         "1500 bytes remaining"},
        {"only http and https", ftp, HttpResult::connection_error, "", "ftp"},
        {"no redirect to other schemes", server_.url("/to-ftp"), HttpResult::connection_error, "",
         "ftp"},
        {"untrusted certificate", tls.url("/x"), HttpResult::connection_error, "", "certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = http_.get(c.url);
        r->send();
        ASSERT_TRUE(finish(http_, *r));
        EXPECT_EQ(r->result(), c.expected);
        if (!c.error.empty())
            EXPECT_EQ(r->error(), c.error);
        else
            EXPECT_THAT(r->error(), StartsWith("GET " + c.url + ": "));
        EXPECT_THAT(r->error(), HasSubstr(c.detail));
        // What arrived before a failure is not handed out: after the reset at 500 bytes the body
        // is empty, so a caller can't take a part for the whole.
        EXPECT_TRUE(r->take_body().empty());
        // A failed transfer has to leave the count too, or poll_until would go on waiting for
        // activity that never comes.
        EXPECT_EQ(http_.in_flight(), 0u);
    }
    EXPECT_TRUE(tls.requests().empty()) << "nothing is sent to an unverified peer";

    server_.set_body("/big", body);
    // The body is 2000 bytes against a limit of 1000. This failure is worded by the transport, not
    // by curl, so it lacks the "GET <url>: " start but still names the full address with its
    // query.
    auto big = get("/big?n=1", 1000);
    ASSERT_TRUE(finish(http_, *big));
    EXPECT_EQ(big->error(),
              "body of " + server_.url("/big?n=1") + " passes its limit of 1000 bytes");
}

TEST(CurlHttpTrust, ACaFileIsTrustedBesideTheSystemsAndVerificationStaysOn) {
    TestHttpServer tls(TestHttpServer::Scheme::https);
    TestHttpServer other(TestHttpServer::Scheme::https);
    tls.set_body("/x", "secret");
    // The process id keeps test programs running side by side out of each other's folder.
    const std::string dir = ::testing::TempDir() + "curl-trust-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string mine = dir + "/mine.pem", theirs = dir + "/theirs.pem";
    test::write_file(mine, tls.certificate_pem());
    test::write_file(theirs, other.certificate_pem());
    // The same server reached by name: curl compares the host in the address with the names in the
    // certificate, so trusting the issuer alone would not be enough.
    const std::string host_url = "https://localhost:" + std::to_string(tls.port()) + "/x";

    const struct {
        const char* name;
        std::string ca_file;  // empty: the system's alone
        std::string url;
        bool arrives;
    } rows[] = {
        {"the system's alone", "", tls.url("/x"), false},
        {"its certificate trusted", mine, tls.url("/x"), true},
        {"by host name", mine, host_url, true},
        {"another certificate trusted", theirs, tls.url("/x"), false},
        {"back to the system's", "", tls.url("/x"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh transport each time: a kept connection was verified when it was made.
        CurlHttpTransport http;
        // Called for the rows without a file too: an empty name stands for no extra file and must
        // not throw.
        http.set_extra_ca_file(row.ca_file);
        auto r = http.get(row.url);
        r->send();
        ASSERT_TRUE(finish(http, *r));
        if (row.arrives) {
            EXPECT_EQ(r->result(), HttpResult::success) << r->error();
            EXPECT_EQ(text(r->take_body()), "secret");
        } else {
            EXPECT_EQ(r->result(), HttpResult::connection_error);
            EXPECT_THAT(r->error(), HasSubstr("certificate"));
        }
    }

    CurlHttpTransport http;
    http.set_extra_ca_file(mine);
    test::write_file(dir + "/empty.pem", "no certificate here\n");
    // Two kinds of refusal: a file that isn't there, and one that can be read but holds no
    // certificate. Both must throw, since a caller would otherwise believe the extra trust is in
    // force.
    EXPECT_THROW(http.set_extra_ca_file(dir + "/missing.pem"), FileError);
    EXPECT_THROW(http.set_extra_ca_file(dir + "/empty.pem"), FileError);
    // A refused file leaves the trust as it was.
    auto r = http.get(tls.url("/x"));
    r->send();
    ASSERT_TRUE(finish(http, *r));
    EXPECT_EQ(r->result(), HttpResult::success) << r->error();
    std::filesystem::remove_all(dir);
}

TEST_F(CurlHttpTransportTest, RedirectsAreFollowedUpToFive) {
    struct Case {
        int hops;
        HttpResult expected;
    } cases[] = {{5, HttpResult::success}, {6, HttpResult::protocol_error}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hops);
        const std::string base = "/r" + std::to_string(c.hops) + "/";
        std::vector<std::string> lines;
        for (int i = 0; i < c.hops; ++i) {
            const std::string from = base + std::to_string(i);
            // The last hop leads to /end. With 5 hops the chain is /r5/0 to /r5/4 and then /end,
            // which makes five redirects followed.
            server_.set_redirect(from, i + 1 < c.hops ? base + std::to_string(i + 1) : "/end");
            lines.push_back("GET " + from);
        }
        server_.set_body("/end", "arrived");
        // The server's log grows over both cases; only the lines after this count belong to the
        // current one.
        const auto before = server_.request_lines().size();

        auto r = get(base + "0");
        ASSERT_TRUE(finish(http_, *r));
        EXPECT_EQ(r->result(), c.expected) << r->error();
        if (c.expected == HttpResult::success) {
            EXPECT_EQ(text(r->take_body()), "arrived");
            lines.push_back("GET /end");
        } else {
            // With 6 hops the log holds six GETs, the first request and five followed redirects,
            // and no /end: the sixth redirect is received but not followed. The error names the
            // address the caller asked for, not the hop where the chain stopped.
            EXPECT_THAT(r->error(), StartsWith("GET " + server_.url(base + "0") + ": "));
        }
        const auto all = server_.request_lines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), lines);
    }
}

// Only the answer a request ended on speaks for it: a redirect's Retry-After is not the end's.
TEST_F(CurlHttpTransportTest, TheRetryAfterIsTheLastAnswersAfterRedirects) {
    struct Case {
        const char* name;
        const char* at_redirect;
        const char* at_end;
        int end_status;
    } const cases[] = {
        {"only the redirect has one", "99", "", 200},
        {"the end has its own", "99", "30", 503},
        {"only the end has one", "", "Sun, 06 Nov 1994 08:49:37 GMT", 429},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = "/ra-from" + std::to_string(n), to = "/ra-to" + std::to_string(n);
        ++n;
        test::Reply hop;
        hop.status = 302;
        hop.location = to;
        // An empty string in the table means the header is not sent at all, rather than sent
        // without a value.
        if (*c.at_redirect) hop.headers = {{"Retry-After", c.at_redirect}};
        server_.set(from, hop);
        test::Reply end;
        end.status = c.end_status;
        end.body = "end";
        if (*c.at_end) end.headers = {{"Retry-After", c.at_end}};
        server_.set(to, end);
        auto r = get(from);
        ASSERT_TRUE(finish(http_, *r));
        EXPECT_EQ(r->status(), c.end_status);
        // In the first case the 99 of the redirect must be gone once the final answer comes
        // without the header, leaving an empty text. A date is handed on as the server wrote it,
        // not turned into seconds.
        EXPECT_EQ(r->retry_after(), c.at_end);
    }
}

TEST_F(CurlHttpTransportTest, SequentialRequestsReuseTheConnection) {
    server_.set_body("/a", "a");
    for (int i = 0; i < 3; ++i) {
        auto r = get("/a");
        ASSERT_TRUE(finish(http_, *r));
        ASSERT_EQ(r->result(), HttpResult::success) << r->error();
    }
    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The client's port tells connections apart: a new connection would come from another port, so
    // equal ports mean the first one was kept.
    EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
    EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST_F(CurlHttpTransportTest, ManyConcurrentRequestsAllComplete) {
    constexpr int kCount = 48;
    std::vector<std::unique_ptr<HttpRequest>> requests;
    std::vector<std::string> lines;
    for (int i = 0; i < kCount; ++i) {
        const std::string path = "/many/" + std::to_string(i);
        // Each body has its own length, from 1000 to 5559 bytes, so bytes that ended up in another
        // request's buffer would show.
        server_.set_body(path, binary(1000 + 97 * i));
        lines.push_back("GET " + path);
    }
    // All are sent before the first poll, so they are under way together and not one after
    // another.
    for (int i = 0; i < kCount; ++i) requests.push_back(get("/many/" + std::to_string(i)));

    ASSERT_TRUE(poll_until(http_, [&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& r) { return r->is_done(); });
    }));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i]->result(), HttpResult::success) << requests[i]->error();
        EXPECT_TRUE(text(requests[i]->take_body()) == binary(1000 + 97 * i));
    }
    EXPECT_EQ(http_.in_flight(), 0u);
    // Concurrent requests reach the server in no fixed order, so both lists are sorted; the
    // comparison still catches a request that is missing or sent twice.
    auto seen = server_.request_lines();
    std::sort(seen.begin(), seen.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(seen, lines);
}

TEST_F(CurlHttpTransportTest, ALaneRunsAtMostItsLimitAndStartsTheNextAsOneEnds) {
    // Two stalled transfers hold both places; the rest wait, an urgent one ahead of the others.
    server_.set_body("/stall", binary(1000));
    server_.set_fault("/stall", Fault::stall, 10);
    for (const char* path : {"/a", "/b", "/gone", "/urgent", "/after"})
        server_.set_body(path, path);
    auto lane = std::make_shared<HttpLane>();
    lane->limit = 2;
    auto in_lane = [&](const std::string& path, bool urgent = false) {
        auto r = http_.get(server_.url(path));
        // The lane and the urgency are set before send(), which either starts the transfer or puts
        // it in the queue.
        EXPECT_TRUE(r->set_lane(lane, urgent));
        r->send();
        return r;
    };
    // The stalled pair is sent first and takes both places. Declarations in one statement are
    // initialised from left to right, so the queue behind them is /a, /b, /gone, and then /urgent,
    // which has to overtake.
    auto s1 = in_lane("/stall"), s2 = in_lane("/stall");
    auto a = in_lane("/a"), b = in_lane("/b"), gone = in_lane("/gone");
    auto urgent = in_lane("/urgent", true);
    // Ten bytes received from each prove that both really run; checking waiting() earlier would
    // say little about who holds the places.
    ASSERT_TRUE(poll_until(
        http_, [&] { return s1->downloaded_bytes() == 10 && s2->downloaded_bytes() == 10; }));
    for (HttpRequest* r : {a.get(), b.get(), gone.get(), urgent.get()}) EXPECT_TRUE(r->waiting());
    EXPECT_FALSE(s1->waiting());
    // Aborted while waiting: it never reaches the server.
    gone->abort();
    EXPECT_FALSE(gone->waiting());
    EXPECT_EQ(gone->error(), "aborted");

    // One place frees: the waiting ones go through it one after another, without a poll.
    s1->abort();
    // s2 keeps its place throughout, so the queue moves through a single one and in a strict
    // order. /b is last in it, so its end means that /urgent and /a have ended as well.
    ASSERT_TRUE(poll_until(http_, [&] { return b->is_done(); }));
    for (HttpRequest* r : {a.get(), b.get(), urgent.get()}) {
        EXPECT_EQ(r->result(), HttpResult::success) << r->error();
        EXPECT_FALSE(r->waiting());
    }
    // A transfer sent once the lane has room starts at once.
    auto after = in_lane("/after");
    ASSERT_TRUE(finish(http_, *after));
    EXPECT_EQ(after->result(), HttpResult::success) << after->error();
    // An exact order can be asked for because the free place takes one transfer at a time: /urgent
    // comes before /a although it was sent later, and /gone is absent.
    EXPECT_THAT(server_.request_lines(), ElementsAre("GET /stall", "GET /stall", "GET /urgent",
                                                     "GET /a", "GET /b", "GET /after"));
    // Still stalled, so the second place never came free and the others all went through the one
    // s1 gave up.
    EXPECT_FALSE(s2->is_done());
}

TEST_F(CurlHttpTransportTest, DestroyingRunningRequestsIsSafe) {
    server_.set_body("/stall", binary(100000));
    server_.set_fault("/stall", Fault::stall, 30000);
    server_.set_body("/big", binary(2 * 1024 * 1024));

    // Mid-body, while the network thread is writing into it.
    auto r = get("/stall");
    // The server stops after 30000 of 100000 bytes, so the request is certain to be mid-body when
    // it is destroyed. Its destructor has to take it away from the network thread first, or that
    // thread would write into freed memory.
    ASSERT_TRUE(poll_until(http_, [&] { return r->downloaded_bytes() == 30000; }));
    r.reset();
    // Checked without a poll: the transfer must be gone by the time the destructor returns, not
    // some time later.
    EXPECT_EQ(http_.in_flight(), 0u);

    // Just sent: the network thread may not even have started them.
    for (int i = 0; i < 20; ++i) get(i % 2 ? "/big" : "/stall").reset();
    EXPECT_EQ(http_.in_flight(), 0u);

    // A whole 2 MiB download afterwards shows that the dropped requests left the transport in
    // working order.
    auto after = get("/big");
    ASSERT_TRUE(finish(http_, *after));
    EXPECT_EQ(after->result(), HttpResult::success) << after->error();
}

TEST_F(CurlHttpTransportTest, DestroyingTheTransportEndsItsTransfers) {
    server_.set_body("/stall", binary(1000));
    server_.set_fault("/stall", Fault::stall, 10);
    // A transport of its own instead of the fixture's, so that it can be destroyed while requests
    // made from it live on.
    auto http = std::make_unique<CurlHttpTransport>();
    auto running = http->get(server_.url("/stall"));
    running->send();
    auto unsent = http->get(server_.url("/stall"));
    ASSERT_TRUE(poll_until(*http, [&] { return running->downloaded_bytes() == 10; }));

    http.reset();
    // No poll here, as there is no transport left to wait on: destroying it has to end the
    // transfer before it returns. The requests outlive it, so they must not reach back into it
    // afterwards.
    EXPECT_TRUE(running->is_done());
    EXPECT_EQ(running->result(), HttpResult::connection_error);
    EXPECT_EQ(running->error(), "aborted");

    // Sent after its transport is gone: ends at once.
    unsent->send();
    EXPECT_TRUE(unsent->is_done());
    EXPECT_EQ(unsent->result(), HttpResult::connection_error);
    // Unlike the transfer cut off above, which reads "aborted", one that never started names its
    // method and address.
    EXPECT_THAT(unsent->error(), StartsWith("GET " + server_.url("/stall") + ": "));
}

TEST_F(CurlHttpTransportTest, ServerGoingAwayEndsHangingTransfers) {
    auto server = std::make_unique<TestHttpServer>();
    server->set_body("/stall", binary(1000));
    server->set_fault("/stall", Fault::stall, 10);
    Reply drip;
    drip.body = binary(1000);
    drip.fault = Fault::drip;
    // A second between the pieces keeps this response under way when the server goes, so it can't
    // end as a success first.
    drip.interval = std::chrono::seconds(1);
    server->set("/drip", drip);
    server->set_body("/idle", "kept alive");

    auto idle = http_.get(server->url("/idle"));
    idle->send();
    ASSERT_TRUE(finish(http_, *idle));
    auto stall = http_.get(server->url("/stall"));
    stall->send();
    auto slow = http_.get(server->url("/drip"));
    slow->send();
    // Both responses must have begun; otherwise the server could be gone before a request reached
    // it, which would test a refused connection instead.
    ASSERT_TRUE(poll_until(
        http_, [&] { return stall->downloaded_bytes() == 10 && slow->downloaded_bytes() >= 1; }));

    // Returns although both responses hang and the client holds three connections.
    server.reset();
    ASSERT_TRUE(finish(http_, *stall));
    ASSERT_TRUE(finish(http_, *slow));
    EXPECT_EQ(stall->result(), HttpResult::connection_error);
    EXPECT_EQ(slow->result(), HttpResult::connection_error);
}

// The default transport, which every caller reaches through http().
class StubTransport final : public HttpTransport {
  public:
    // The factories return null, so the stub serves for comparing addresses only; a request made
    // through it would be a null pointer.
    std::unique_ptr<HttpRequest> get(const std::string&) override { return nullptr; }
    std::unique_ptr<HttpRequest> post_form(const std::string&, const HttpForm&) override {
        return nullptr;
    }
    std::unique_ptr<HttpRequest> post_urlencoded(const std::string&, const std::string&) override {
        return nullptr;
    }
    void set_extra_ca_file(const std::string&) override {}
    size_t in_flight() const override { return 0; }
    void wait_for_activity(int) override {}
    std::unique_ptr<HttpRequest> post_body(const std::string&, const std::string&,
                                           const std::string&) override {
        return nullptr;
    }
};

TEST(HttpDefault, IsTheRealTransportAndComesBackWhenTheReplacementIsRemoved) {
    TestHttpServer server;
    server.set_body("/a", "real");
    auto r = http().get(server.url("/a"));
    r->send();
    ASSERT_TRUE(finish(http(), *r));
    EXPECT_EQ(text(r->take_body()), "real");

    auto stub = std::make_shared<StubTransport>();
    set_http(stub);
    EXPECT_EQ(&http(), stub.get());
    // The replacement holds for every user of http() in the process. Left in place, it would hand
    // null requests to whatever runs next, so null is passed to bring the real transport back.
    set_http(nullptr);
    // Checks the type, not the address: the transport that comes back need not be the same object
    // as the one used above.
    EXPECT_NE(dynamic_cast<CurlHttpTransport*>(&http()), nullptr);
}

}  // namespace
}  // namespace dlaunch::engine
