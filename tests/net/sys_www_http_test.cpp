// The download manager over the real HTTP client against a loopback server, with the frame loop
// on the real clock: what the server receives, what the requester is told, and how failures of a
// real connection map to the report codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/frame_loop.h"
#include "engine/http.h"
#include "engine/scene.h"
#include "engine/scene_object.h"
#include "net/retry_after.h"
#include "net/sys_www.h"
#include "net/www_fixture.h"
#include "support/closed_port.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch {
namespace {

using test::binary;
using test::ClosedPort;

using engine::LogKind;
using test::Fault;
using test::Received;
using test::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Each test here registers answers on the loopback server, hands a URL to the SysWWW component,
// and runs frames until the recorded callbacks contain a final report. It then compares three
// views of the same transfer: the requests the server saw, the calls the requester got, and the
// error lines in the console. The server and the call recorder live for a whole test, so loops
// clear the recorded calls and remember how many requests came before; otherwise an earlier row
// would satisfy the wait or the count. The function below turns a missing body into an empty
// string.
std::string text(const BytesRef& b) {
    return b ? std::string(b->begin(), b->end()) : std::string();
}

class WwwHttpTest : public test::TestEnv {
  protected:
    // The resets come after the base set-up and before the component is added, so the component
    // starts out with the real clock and the default HTTP client.
    void SetUp() override {
        TestEnv::SetUp();
        // A real network needs real time: stall deadlines and the speed meter read this clock.
        engine::set_clock(nullptr);
        engine::set_http(nullptr);
        host_ = engine::Scene::current().create("__runtime");
        // The raw host pointer can't tell whether the object still exists, so this weak reference
        // is what TearDown asks.
        host_alive_ = host_->weak();
        www_ = host_->add_component<SysWWW>();
    }
    void TearDown() override {
        // A host that is already gone must not be destroyed again. The component goes before the
        // HTTP client is reset, and the base tears down last.
        if (!host_alive_.expired()) host_->destroy();
        engine::set_http(nullptr);
        TestEnv::TearDown();
    }

    // Runs frames until `done` holds; false when 20 s pass first. The pause between frames only
    // keeps the loop from spinning while the network thread works.
    static bool frames_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The condition is tested before the deadline, so one that already holds returns true
        // without running a frame.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            engine::FrameLoop::shared().frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Counts final reports only, so progress events do not end the wait. It counts from the last
    // time the calls were cleared.
    bool until_reported(size_t count = 1) {
        return frames_until([&] { return calls_.finals().size() >= count; });
    }

    std::vector<std::string> error_lines() const {
        // sizeof counts the closing NUL, hence the minus one: 8 + 1 + 12 + 1 = 22 characters are
        // cut from each line. A line shorter than that is kept whole, because substr throws when
        // the start lies past the end.
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (const std::string& t : console_->texts(LogKind::error))
            out.push_back(t.size() >= stamp ? t.substr(stamp) : t);
        return out;
    }

    TestHttpServer server_;
    engine::SceneObject* host_ = nullptr;
    std::weak_ptr<engine::SceneObject> host_alive_;
    SysWWW* www_ = nullptr;
    test::WwwCalls calls_;
};

TEST_F(WwwHttpTest, GetAndBothPostKindsReachTheServerAndReportTheBody) {
    // Two rows send this same form object, so sending it must leave its fields as they were. The
    // file is added second, which is why its bytes are read back from fields[1] below.
    auto form = std::make_shared<engine::HttpForm>();
    form->add_field("user", "阿明");
    form->add_file("save", binary(3000), "slot1.bin");
    const std::string answer = binary(200 * 1024);
    server_.set_body("/api", answer);

    const char* multipart = "multipart/form-data";
    const char* urlencoded = "application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        bool post;
        std::shared_ptr<engine::HttpForm> form;
        std::string data;
        std::string content_type;  // prefix; empty: no such header
        std::vector<std::string> parts;
    } const cases[] = {
        {"url-encoded text", true, nullptr, "a=1&b=%E4%BD%A0+x", urlencoded, {}},
        {"form", true, form, "", multipart, {"save", "user"}},
        // The form wins; the text is not sent.
        {"form and text", true, form, "ignored=1", multipart, {"save", "user"}},
        // Last, on a connection and a client handle that carried POSTs.
        {"get", false, nullptr, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        // The server keeps every request of the test; the difference from this count shows that
        // the row sent exactly one.
        const size_t seen = server_.requests().size();
        // The request is filled in after load returns. That works because no frame has run yet, so
        // nothing has been sent when the method and bodies are set.
        C_wwwreq* r = www_->load(server_.url("/api"), calls_.fn("api"));
        r->post = c.post;
        r->postForm = c.form;
        r->postData = c.data;
        ASSERT_TRUE(until_reported());

        ASSERT_THAT(calls_.finals(), SizeIs(1));
        const test::WwwCall& f = *calls_.finals()[0];
        EXPECT_EQ(f.errcode, 0);
        EXPECT_EQ(f.bytes, answer.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print 200 KiB of binary data.
        EXPECT_TRUE(text(f.body) == answer);

        const std::vector<Received> got = server_.requests();
        ASSERT_EQ(got.size(), seen + 1);
        const Received& q = got.back();
        EXPECT_EQ(q.line(), std::string(c.post ? "POST" : "GET") + " /api");
        if (c.content_type.empty()) {
            EXPECT_FALSE(q.has_header("Content-Type"));
        } else {
            EXPECT_THAT(q.header("Content-Type"), StartsWith(c.content_type));
        }
        // A multipart body also holds boundaries and part headers, so form rows are checked
        // through the parsed parts instead.
        if (!c.form) {
            EXPECT_EQ(q.body, c.data);
        }
        std::vector<std::string> names;
        for (const Received::Part& p : q.parts) {
            names.push_back(p.name);
            if (p.name == "user") {
                EXPECT_EQ(p.value, "阿明");
            }
            if (p.name == "save") {
                EXPECT_EQ(p.file_name, "slot1.bin");
                EXPECT_TRUE(p.value == form->fields[1].value);
            }
        }
        // Sorted because the order of the parts on the wire is not part of the check; the expected
        // lists are alphabetical.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.parts);
    }
    // Only the row that carries both bodies says so.
    EXPECT_THAT(error_lines(), ElementsAre("E " + server_.url("/api") +
                                           " postData与postForm同时存在时，只有postForm生效"));
}

TEST_F(WwwHttpTest, EveryQueuedRequestWaitsInTheLaneWithoutStallingAndStartsAsAPlaceFrees) {
    // Virtual time, so that the stall time-out passes in frames while the network is real.
    const std::shared_ptr<engine::VirtualClock> clock = engine::use_virtual_clock();
    server_.set_body("/stall", binary(1000));
    server_.set_fault("/stall", Fault::stall, 10);
    for (const char* path : {"/a", "/b", "/stopped", "/now"}) server_.set_body(path, path);
    www_->maxLoader = 1;
    www_->retry = 0;
    www_->timeout = 2000;
    for (const char* path : {"/stall", "/a", "/b", "/stopped"})
        www_->load(server_.url(path), calls_.fn(path));
    engine::FrameLoop::shared().frame();
    EXPECT_TRUE(www_->_wreq.empty());
    // Until the network thread starts it, the stalling one waits too.
    ASSERT_TRUE(frames_until([&] { return server_.request_lines().size() == 1; }));
    // Sent in the lane, still waiting: found and stopped as waiting requests.
    EXPECT_NE(www_->getWWW(server_.url("/a")), nullptr);
    EXPECT_TRUE(www_->stop(server_.url("/stopped")));
    EXPECT_EQ(www_->getWWW(server_.url("/stopped")), nullptr);
    EXPECT_FALSE(www_->stop(server_.url("/stall")));
    // Asked for at the head: ahead of the lane's waiting ones too.
    www_->load(server_.url("/now"), calls_.fn("/now"), {}, true);

    // The stalled one times out; those that waited longer than the time-out in the lane do not.
    ASSERT_TRUE(frames_until([&] {
        clock->advance(100);
        return calls_.finals().size() >= 4;
    }));
    std::vector<std::string> order;
    for (const test::WwwCall* f : calls_.finals()) {
        order.push_back(f->tag);
        EXPECT_EQ(f->errcode, f->tag == "/stall" ? 998 : 0) << f->tag;
    }
    // Transfers that end in one frame are reported newest first: the lane's order is the
    // server's.
    EXPECT_THAT(order, UnorderedElementsAre("/stall", "/now", "/a", "/b"));
    EXPECT_THAT(server_.request_lines(), ElementsAre("GET /stall", "GET /now", "GET /a", "GET /b"));
}

TEST_F(WwwHttpTest, ARetryAfterHoldsTheRequestsStillWaitingInTheLaneToo) {
    const std::shared_ptr<engine::VirtualClock> clock = engine::use_virtual_clock();
    origin_holds().clear();
    test::Reply busy;
    busy.status = 503;
    busy.headers = {{"Retry-After", "30"}};
    server_.set("/busy", busy);
    // Long enough that the main thread sees the 503 while /b still waits behind it.
    test::Reply slow;
    slow.body = binary(200);
    slow.fault = Fault::drip;
    slow.interval = std::chrono::milliseconds(2);
    server_.set("/a", slow);
    server_.set_body("/b", "b");
    www_->maxLoader = 1;
    www_->retry = 0;
    for (const char* path : {"/busy", "/a", "/b"}) www_->load(server_.url(path), calls_.fn(path));
    ASSERT_TRUE(frames_until([&] { return calls_.finals().size() == 2; }));
    // /a was on its way when the 503 came; /b had not started and waits for the hold.
    EXPECT_THAT(server_.request_lines(), ElementsAre("GET /busy", "GET /a"));
    for (int i = 0; i < 20; ++i) {
        clock->advance(1000);
        engine::FrameLoop::shared().frame();
    }
    EXPECT_THAT(server_.request_lines(), ElementsAre("GET /busy", "GET /a"));
    ASSERT_TRUE(frames_until([&] {
        clock->advance(1000);
        return calls_.finals().size() == 3;
    }));
    EXPECT_THAT(server_.request_lines(), ElementsAre("GET /busy", "GET /a", "GET /b"));
    origin_holds().clear();
}

TEST_F(WwwHttpTest, ProgressEventsGrowBeforeTheOneFinalReport) {
    // A byte every 2 ms: the transfer spans many frames, each byte is 1/300 of it.
    test::Reply drip;
    // 300 bytes at 2 ms each take about 600 ms, well inside the 20 s allowed by frames_until.
    drip.body = binary(300);
    drip.fault = Fault::drip;
    drip.interval = std::chrono::milliseconds(2);
    server_.set("/drip", drip);

    www_->load(server_.url("/drip"), calls_.fn("d"));
    ASSERT_TRUE(until_reported());

    const std::vector<test::WwwCall>& all = calls_.all;
    // At least one progress event and the final report; with fewer the loop below would check
    // nothing.
    ASSERT_GE(all.size(), 2u);
    EXPECT_TRUE(all.back().complete);
    EXPECT_TRUE(text(all.back().body) == drip.body);
    float last = 0;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(all[i].complete);
        EXPECT_EQ(all[i].body, nullptr);
        // A report must be more than one percent ahead of the one before. One byte is about 0.0033
        // of the body, so three bytes only reach 0.01 and it takes a fourth, at about 0.0133, to
        // earn a report. The first is measured from zero.
        EXPECT_GT(all[i].progress - last, 0.01f);
        EXPECT_LE(all[i].progress, 1.0f);
        last = all[i].progress;
    }
}

TEST_F(WwwHttpTest, ARealFailureEndsWithItsCode) {
    const ClosedPort closed;
    const std::string big = binary(4 * 1024 * 1024);
    server_.set_status("/missing", 404, "not here");
    server_.set_status("/broken", 500, "oops");
    // Both send a part of the body past the limit and then nothing more, so only a client that
    // gives up at the limit ever reports.
    server_.set_body("/announced", big);
    // The server sends 524288 bytes before it stalls, about five times the 102400 bytes the client
    // accepts.
    server_.set_fault("/announced", Fault::stall, 512 * 1024);
    server_.set_body("/streamed", big);
    server_.set_fault("/streamed", Fault::chunk_stall, 512 * 1024);

    struct Case {
        const char* name;
        std::string url;
        // Zero in the rows that fail for another reason; it also skips the byte count check below.
        uint64_t max_bytes;
        int32_t code;
        std::string message;
    } const cases[] = {
        {"connection refused", closed.url("/x"), 0, 2, "GET " + closed.url("/x")},
        {"404", server_.url("/missing"), 0, 3, "HTTP 404 for " + server_.url("/missing")},
        {"500", server_.url("/broken"), 0, 3, "HTTP 500 for " + server_.url("/broken")},
        {"announced length over the limit", server_.url("/announced"), 100 * 1024, 4,
         "passes its limit of 102400 bytes"},
        {"streamed body over the limit", server_.url("/streamed"), 100 * 1024, 4,
         "passes its limit of 102400 bytes"},
    };
    // With no retries the first failure is the final one, so the logged URL carries no retry mark
    // and each row leaves one error line.
    www_->retry = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.all.clear();
        // The log check at the end of the row expects a single line, so lines of earlier rows have
        // to go.
        console_->lines.clear();
        www_->load(c.url, calls_.fn("f"))->maxBytes = c.max_bytes;
        ASSERT_TRUE(until_reported());

        ASSERT_THAT(calls_.finals(), SizeIs(1));
        const test::WwwCall& f = *calls_.finals()[0];
        EXPECT_EQ(f.errcode, c.code);
        ASSERT_TRUE(f.err_msg);
        EXPECT_THAT(*f.err_msg, HasSubstr(c.message));
        EXPECT_EQ(f.body, nullptr);
        if (c.max_bytes) {
            // The count reported for a refused body stays within the limit, although the server
            // sent more.
            EXPECT_LE(f.bytes, c.max_bytes);
        }
        EXPECT_THAT(error_lines(), ElementsAre(StartsWith("E " + c.url + " 下载结束,dataLen= ")));
    }
}

TEST_F(WwwHttpTest, RetriesAskTheServerAtMarkedUrlsUntilOneSucceeds) {
    server_.set_status("/gone", 404);
    server_.set_status("/flaky", 503);

    struct Case {
        const char* path;
        const char* mark;
    } const cases[] = {{"/gone", "?__retry="}, {"/gone?v=2", "&__retry="}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        calls_.all.clear();
        const size_t seen = server_.requests().size();
        www_->load(server_.url(c.path), calls_.fn("g"));
        ASSERT_TRUE(until_reported());

        std::vector<std::string> expected = {std::string("GET ") + c.path};
        for (int k = 1; k <= 3; ++k) expected.push_back(expected[0] + c.mark + std::to_string(k));
        const std::vector<std::string> lines = server_.request_lines();
        EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
                    ElementsAreArray(expected));
        ASSERT_THAT(calls_.all, SizeIs(1));
        EXPECT_EQ(calls_.all[0].errcode, 3);
        EXPECT_EQ(calls_.all[0].retry, 3);
    }

    // The first attempt fails; the server is mended before the frame that starts the retry (a
    // budget spent at every reading leaves the retry for the next frame).
    int64_t work_us = 0;
    www_->workClockUs = [&work_us] { return work_us += 1000000; };
    calls_.all.clear();
    const size_t seen = server_.requests().size();
    www_->load(server_.url("/flaky"), calls_.fn("f"));
    ASSERT_TRUE(frames_until([&] {
        return (!www_->_wreq.empty() && www_->_wreq.front()->retry == 1) || !calls_.all.empty();
    }));
    server_.set_body("/flaky", "back");
    ASSERT_TRUE(until_reported());
    const std::vector<std::string> lines = server_.request_lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
                ElementsAre("GET /flaky", "GET /flaky?__retry=1"));
    ASSERT_THAT(calls_.finals(), SizeIs(1));
    EXPECT_EQ(calls_.finals()[0]->errcode, 0);
    EXPECT_EQ(text(calls_.finals()[0]->body), "back");
    EXPECT_EQ(calls_.finals()[0]->url, server_.url("/flaky?__retry=1"));
}

}  // namespace
}  // namespace dlaunch
