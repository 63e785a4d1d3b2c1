// The real transport's partial files against a loopback server: what a request asks for from
// the bytes kept, how each kind of answer is taken, and what the file holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/curl_http_transport.h"
#include "engine/http_resume.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch::engine {
namespace {

using test::Fault;
using test::Reply;
using test::TestHttpServer;
using ::testing::HasSubstr;

// The double quotes are part of the entity tag as HTTP writes it. With no W/ before them the tag
// is strong, so it may serve as an If-Range value, and the rows expect it there unchanged.
constexpr const char* kEtag = "\"65a0-2000000\"";
constexpr const char* kDate = "Tue, 01 Dec 2026 10:00:00 GMT";

// Drives the transport from the calling thread until the request is done. A transfer that hangs
// gives false after 20 seconds instead of blocking the test run; each wait is asked for 50 at a
// time, so the deadline is looked at often.
bool finish(HttpTransport& http, HttpRequest& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r.is_done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        http.wait_for_activity(50);
    }
    return true;
}

std::string text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

class CurlResume : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // 1 MiB, 1048576 bytes: with 614400 of them kept, 434176 are left to fetch.
        body_ = test::binary(1 << 20);
        part_ = path("a.bin_0123.part");
    }
    Reply reply() const {
        Reply r;
        r.body = body_;
        r.etag = kEtag;
        r.last_modified = kDate;
        return r;
    }
    // Sends one request and waits for its end, whatever its result, which the caller checks. The
    // partial file must be named before send(). part_ is read at the call, so a test may point it
    // elsewhere first.
    std::unique_ptr<HttpRequest> fetch(const std::string& url) {
        auto r = http_.get(url);
        r->set_partial_file(part_);
        r->send();
        EXPECT_TRUE(finish(http_, *r));
        return r;
    }

    std::string body_, part_;
    TestHttpServer server_;
    // Declared after the server, so it is destroyed before the server it talks to.
    CurlHttpTransport http_;
};

// A partial file is http_resume::head() of a validator followed by body bytes. The Range offset
// counts the body bytes alone: with 614400 kept it is "bytes=614400-", however long the head is.
TEST_F(CurlResume, EachAnswerToTheKeptBytesIsTakenByItsRule) {
    const size_t kept = 600 * 1024;
    const std::string rest = "bytes=" + std::to_string(kept) + "-";
    const struct Row {
        const char* name;
        std::string before;  // the partial file before; empty: none
        // Alters the full reply before the server gets it. Left alone, it has a strong tag and a
        // date; a weak tag cannot go into If-Range, so there the date is the validator.
        std::function<void(Reply&)> serve;
        // What each request carried: its Range and If-Range ("" when absent).
        std::vector<std::pair<std::string, std::string>> asked;
        // Body bytes sent over all requests of the row. A wrong Content-Range costs the rest and
        // then the whole body: 434176 + 1048576 = 1482752.
        uint64_t served;
        std::string after;  // the partial file afterwards; empty: none
    } rows[] = {
        {"nothing kept",
         "",
         [](Reply&) {},
         {{"", ""}},
         body_.size(),
         http_resume::head(kEtag) + body_},
        {"the rest served",
         http_resume::head(kEtag) + body_.substr(0, kept),
         [](Reply&) {},
         {{rest, kEtag}},
         body_.size() - kept,
         http_resume::head(kEtag) + body_},
        {"Range ignored",
         http_resume::head(kEtag) + body_.substr(0, kept),
         [](Reply& r) { r.ranges = false; },
         {{rest, kEtag}},
         body_.size(),
         http_resume::head(kEtag) + body_},
        {"the file changed",
         http_resume::head("\"old\"") + body_.substr(0, kept),
         [](Reply&) {},
         {{rest, "\"old\""}},
         body_.size(),
         http_resume::head(kEtag) + body_},
        {"by date",
         http_resume::head(kDate) + body_.substr(0, kept),
         [](Reply& r) { r.etag = "W/\"weak\""; },
         {{rest, kDate}},
         body_.size() - kept,
         http_resume::head(kDate) + body_},
        {"past the end: 416, asked again",
         http_resume::head(kEtag) + body_ + "more",
         [](Reply&) {},
         {{"bytes=" + std::to_string(body_.size() + 4) + "-", kEtag}, {"", ""}},
         body_.size(),
         http_resume::head(kEtag) + body_},
        {"a wrong Content-Range, asked again",
         http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) {
             // Claims to start at 0 while 614400 was asked for, so the answer cannot be joined to
             // the kept bytes. The second request carries neither Range nor If-Range.
             r.content_range =
                 "bytes 0-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size());
         },
         {{rest, kEtag}, {"", ""}},
         body_.size() - kept + body_.size(),
         http_resume::head(kEtag) + body_},
        {"no validator: nothing kept",
         "",
         [](Reply& r) {
             // Without a tag or a date a later request would have nothing to send as If-Range, so
             // no partial file may stay behind.
             r.etag.clear();
             r.last_modified.clear();
         },
         {{"", ""}},
         body_.size(),
         ""},
        {"not ours: asked from 0",
         "some other bytes",
         [](Reply&) {},
         {{"", ""}},
         body_.size(),
         http_resume::head(kEtag) + body_},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A path of its own for each row keeps bytes_served() from adding up the rows before.
        const std::string at = "/r" + std::to_string(n++);
        // The rows share part_, so what the last one left must be removed or overwritten.
        if (row.before.empty())
            std::remove(part_.c_str());
        else
            test::write_file(part_, row.before);
        Reply r = reply();
        row.serve(r);
        server_.set(at, r);
        // The server's request log runs on through all rows; the entries from this index on belong
        // to this row.
        const size_t seen = server_.requests().size();

        auto req = fetch(server_.url(at));
        ASSERT_EQ(req->result(), HttpResult::success) << req->error();
        EXPECT_EQ(req->partial_error(), "");
        // Counts the kept bytes too: 1048576 even where the server sent only the last 434176.
        EXPECT_EQ(req->downloaded_bytes(), body_.size());
        EXPECT_TRUE(text(req->take_body()) == body_);

        const auto all = server_.requests();
        std::vector<std::pair<std::string, std::string>> asked;
        for (size_t i = seen; i < all.size(); ++i)
            asked.emplace_back(all[i].header("Range"), all[i].header("If-Range"));
        EXPECT_EQ(asked, row.asked);
        EXPECT_EQ(server_.bytes_served(at), row.served);
        EXPECT_EQ(test::file_exists(part_), !row.after.empty());
        if (!row.after.empty()) {
            EXPECT_TRUE(test::read_file(part_) == row.after);
        }
    }
}

TEST_F(CurlResume, ABrokenTransferKeepsWhatCameAndTheNextAsksOnlyForTheRest) {
    Reply r = reply();
    r.fault = Fault::reset;
    // 1048576 * 6 / 10 = 629145 in whole numbers, so the cut comes well inside the body.
    r.at = body_.size() * 6 / 10;
    r.fault_times = 1;
    server_.set("/cut", r);

    auto first = fetch(server_.url("/cut"));
    EXPECT_EQ(first->result(), HttpResult::connection_error);
    const std::string kept = test::read_file(part_);
    const size_t head = http_resume::head(kEtag).size();
    // How much arrived before the reset is not fixed, so only a correct beginning is asked for.
    // Without this check a file shorter than its head would make the unsigned subtraction below
    // wrap round.
    ASSERT_GT(kept.size(), head);
    EXPECT_TRUE(kept.substr(head) == body_.substr(0, kept.size() - head));

    // The query differs, yet the kept bytes are used: they go with the partial file and its
    // validator, not with the URL.
    auto second = fetch(server_.url("/cut?__retry=1"));
    ASSERT_EQ(second->result(), HttpResult::success) << second->error();
    EXPECT_TRUE(text(second->take_body()) == body_);
    EXPECT_EQ(server_.requests().back().header("Range"),
              "bytes=" + std::to_string(kept.size() - head) + "-");
    // The limit is 1153433 bytes. Starting over after the cut would come to about 629145 + 1048576
    // = 1677721 and fail; the slack allows for bytes sent but lost in the reset.
    EXPECT_LT(server_.bytes_served("/cut"), body_.size() * 11 / 10);
}

TEST_F(CurlResume, APartialFileThatCannotBeWrittenEndsNothing) {
    server_.set("/a", reply());
    // The missing folder makes the file impossible to create. That shows in partial_error() alone,
    // while the result stays success and the body is complete in memory.
    part_ = path("no-such-folder/a.part");
    auto r = fetch(server_.url("/a"));
    ASSERT_EQ(r->result(), HttpResult::success) << r->error();
    EXPECT_TRUE(text(r->take_body()) == body_);
    EXPECT_THAT(r->partial_error(), HasSubstr("no-such-folder/a.part"));
}

TEST_F(CurlResume, TwoTransfersOfOnePartialFileDoNotShareIt) {
    server_.set("/a", reply());
    auto a = http_.get(server_.url("/a"));
    auto b = http_.get(server_.url("/a?again"));
    // Both are sent before either is waited for, so the two transfers overlap on one path.
    for (auto* r : {a.get(), b.get()}) {
        r->set_partial_file(part_);
        r->send();
    }
    ASSERT_TRUE(finish(http_, *a));
    ASSERT_TRUE(finish(http_, *b));
    EXPECT_TRUE(text(a->take_body()) == body_);
    EXPECT_TRUE(text(b->take_body()) == body_);
    // One head and one body exactly: writes from both transfers would leave doubled or mixed
    // bytes.
    EXPECT_TRUE(test::read_file(part_) == http_resume::head(kEtag) + body_);
}

}  // namespace
}  // namespace dlaunch::engine
