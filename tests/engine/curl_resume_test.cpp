// The real transport's partial files against a loopback server: what a request asks for from
// the bytes kept, how each kind of answer is taken, and what the file holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/curl_http_transport.h"
#include "engine/files.h"
#include "engine/http_resume.h"
#include "engine/testing/fault_file_backend.h"
#include "support/test_env.h"
#include "support/test_http_server.h"

namespace dlaunch::engine {
namespace {

using test::Fault;
using test::Reply;
using test::TestHttpServer;
using ::testing::HasSubstr;

// The inner quotes are part of an ETag's value and go over the wire. A value without a W/ prefix
// is a strong validator, the kind If-Range accepts.
constexpr const char* kEtag = "\"65a0-2000000\"";
constexpr const char* kDate = "Tue, 01 Dec 2026 10:00:00 GMT";

// Waits through the transport in short slices, looking at the request and the clock between them.
// A transfer that hangs therefore gives false after 20 seconds instead of blocking the run.
bool finish(HttpTransport& http, HttpRequest& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r.is_done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        http.wait_for_activity(50);
    }
    return true;
}

// Copies by iterator range, so zero bytes in a binary body are kept and do not end the string.
std::string text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

class CurlResume : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        body_ = test::binary(1 << 20);
        part_ = path("a.bin_0123.part");
    }
    // The plain whole answer, with both validators. A test changes fields of its own copy before
    // giving it to the server.
    Reply reply() const {
        Reply r;
        r.body = body_;
        r.etag = kEtag;
        r.last_modified = kDate;
        return r;
    }
    // Runs one request to its end with part_ as its partial file. A timeout is recorded as a test
    // failure but the request is still returned, so callers check its result. The default limit of
    // 0 sets no bound: whole bodies pass under it.
    std::unique_ptr<HttpRequest> fetch(const std::string& url, uint64_t limit = 0) {
        auto r = http_.get(url);
        r->set_partial_file(part_);
        r->set_byte_limit(limit);
        r->send();
        EXPECT_TRUE(finish(http_, *r));
        return r;
    }
    // The Range and If-Range of each request since the `seen` first ("" when absent).
    std::vector<std::pair<std::string, std::string>> asked_since(size_t seen) const {
        // The server's log runs on across the rows of a test, so callers note its size before a
        // fetch and read from that index.
        const auto all = server_.requests();
        std::vector<std::pair<std::string, std::string>> asked;
        for (size_t i = seen; i < all.size(); ++i)
            asked.emplace_back(all[i].header("Range"), all[i].header("If-Range"));
        return asked;
    }

    // Members are destroyed in reverse order: http_ goes first, while the server it talks to still
    // exists, so keep it declared last.
    std::string body_, part_;
    TestHttpServer server_;
    CurlHttpTransport http_;
};

TEST_F(CurlResume, EachAnswerToTheKeptBytesIsTakenByItsRule) {
    // 614400 of 1048576 bytes are kept, so the Range is bytes=614400- and 434176 bytes remain to
    // be served.
    const size_t kept = 600 * 1024;
    const std::string rest = "bytes=" + std::to_string(kept) + "-";
    const struct Row {
        const char* name;
        std::string before;  // the partial file before; empty: none
        std::function<void(Reply&)> serve;
        // What each request carried: its Range and If-Range ("" when absent).
        std::vector<std::pair<std::string, std::string>> asked;
        // Body bytes the server sent over all requests of the row. An answer that is dropped and
        // asked again counts too: 434176 + 1048576 = 1482752.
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
             // Names bytes 0-1048575/1048576 while the request began at 614400. Appending on the
             // strength of such an answer could put bytes at the wrong offset, so the whole is
             // asked for instead.
             r.content_range =
                 "bytes 0-" + std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size());
         },
         {{rest, kEtag}, {"", ""}},
         body_.size() - kept + body_.size(),
         http_resume::head(kEtag) + body_},
        {"an open-ended range, asked again",
         http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) {
             // The start is the one asked for, but the * leaves the total unnamed, so there is
             // nothing to check the end of the joined file against.
             r.content_range =
                 "bytes " + std::to_string(kept) + "-" + std::to_string(body_.size() - 1) + "/*";
         },
         {{rest, kEtag}, {"", ""}},
         body_.size() - kept + body_.size(),
         http_resume::head(kEtag) + body_},
        {"no validator: nothing kept",
         "",
         [](Reply& r) {
             // With neither an ETag nor a date, a later If-Range would have nothing to compare, so
             // the bytes could not be resumed and no file is left behind.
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
        // Names the row in failure messages, since the rows share the assertions below.
        SCOPED_TRACE(row.name);
        // A fresh path per row starts bytes_served from zero for that row.
        const std::string at = "/r" + std::to_string(n++);
        // The row before may have left a complete file, so the starting state is set anew.
        // Removing a file that is not there is harmless here.
        if (row.before.empty())
            std::remove(part_.c_str());
        else
            test::write_file(part_, row.before);
        Reply r = reply();
        // The row's change comes after the defaults are filled in and before the server gets the
        // reply, so it wins over them.
        row.serve(r);
        server_.set(at, r);
        const size_t seen = server_.requests().size();

        auto req = fetch(server_.url(at));
        ASSERT_EQ(req->result(), HttpResult::success) << req->error();
        EXPECT_EQ(req->partial_error(), "");
        // Counts the whole file, kept bytes included: 1048576 even where 434176 were served, and
        // also where a dropped answer brought the served count to 1482752.
        EXPECT_EQ(req->downloaded_bytes(), body_.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the megabyte strings on a
        // mismatch.
        EXPECT_TRUE(text(req->take_body()) == body_);

        EXPECT_EQ(asked_since(seen), row.asked);
        EXPECT_EQ(server_.bytes_served(at), row.served);
        EXPECT_EQ(test::file_exists(part_), !row.after.empty());
        // An empty expected value means no file at all, so the content is read only where one
        // should exist.
        if (!row.after.empty()) {
            EXPECT_TRUE(test::read_file(part_) == row.after);
        }
    }
}

TEST_F(CurlResume, ABrokenTransferKeepsWhatCameAndTheNextAsksOnlyForTheRest) {
    Reply r = reply();
    // The connection is reset after 629145 body bytes (1048576 * 6 / 10), and just once, so the
    // second request is answered normally.
    r.fault = Fault::reset;
    r.at = body_.size() * 6 / 10;
    r.fault_times = 1;
    server_.set("/cut", r);

    auto first = fetch(server_.url("/cut"));
    EXPECT_EQ(first->result(), HttpResult::connection_error);
    const std::string kept = test::read_file(part_);
    const size_t head = http_resume::head(kEtag).size();
    // How much arrives before a reset is not exact, so no fixed count is expected. This must hold
    // before the next line: substr would throw if the file were shorter than its head.
    ASSERT_GT(kept.size(), head);
    EXPECT_TRUE(kept.substr(head) == body_.substr(0, kept.size() - head));

    // The query differs but the partial file is the same, so a retry under a changed URL still
    // resumes.
    auto second = fetch(server_.url("/cut?__retry=1"));
    ASSERT_EQ(second->result(), HttpResult::success) << second->error();
    EXPECT_TRUE(text(second->take_body()) == body_);
    // The offset counts body bytes, so the length of the head is taken off the file's size.
    EXPECT_EQ(server_.requests().back().header("Range"),
              "bytes=" + std::to_string(kept.size() - head) + "-");
    // Both requests count here. Sending the whole again would make about 629145 + 1048576 =
    // 1677721 bytes, well over the bound of 1153433.
    EXPECT_LT(server_.bytes_served("/cut"), body_.size() * 11 / 10);
}

TEST_F(CurlResume, APartialFileThatCannotBeWrittenEndsNothing) {
    server_.set("/a", reply());
    // The parent folder does not exist, so the file cannot be created. The request must still
    // succeed from memory and report the trouble through partial_error, apart from its result.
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
    // Both are sent before either is waited for, so they overlap while naming the same partial
    // file.
    for (auto* r : {a.get(), b.get()}) {
        r->set_partial_file(part_);
        r->send();
    }
    ASSERT_TRUE(finish(http_, *a));
    ASSERT_TRUE(finish(http_, *b));
    EXPECT_TRUE(text(a->take_body()) == body_);
    EXPECT_TRUE(text(b->take_body()) == body_);
    // One head and one body: writes from both transfers would have left a different length or
    // mixed content.
    EXPECT_TRUE(test::read_file(part_) == http_resume::head(kEtag) + body_);
}

// A partial that cannot be removed, with an answer that cannot be appended to it: one request
// more at most, then it is left alone and the bytes come whole into memory, however often the
// caller tries again.
TEST_F(CurlResume, APartialThatCannotBeRemovedIsAbandonedForTheRun) {
    const size_t kept = 600 * 1024;
    const std::string rest = "bytes=" + std::to_string(kept) + "-";
    // The extra "more" makes the kept body 4 bytes too long, so the request starts at 1048580,
    // past the end of a 1048576-byte file.
    const std::string past = "bytes=" + std::to_string(body_.size() + 4) + "-";
    const struct Row {
        const char* name;
        bool writes_fail;  // with the removal: an immutable file
        std::string before;
        std::function<void(Reply&)> serve;
        std::vector<std::pair<std::string, std::string>> asked;  // by the first attempt
    } rows[] = {
        {"past the end: 416",
         false,
         http_resume::head(kEtag) + body_ + "more",
         [](Reply&) {},
         {{past, kEtag}, {"", ""}}},
        {"a wrong Content-Range",
         false,
         http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) { r.content_range = "bytes 0-99/" + std::to_string(body_.size()); },
         {{rest, kEtag}, {"", ""}}},
        {"an open-ended range",
         false,
         http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) {
             r.content_range =
                 "bytes " + std::to_string(kept) + "-" + std::to_string(body_.size() - 1) + "/*";
         },
         {{rest, kEtag}, {"", ""}}},
        {"immutable, past the end: 416",
         true,
         http_resume::head(kEtag) + body_ + "more",
         [](Reply&) {},
         {{past, kEtag}, {"", ""}}},
        {"immutable, the file changed",
         true,
         http_resume::head("\"old\"") + body_.substr(0, kept),
         [](Reply&) {},
         {{rest, "\"old\""}}},
    };
    auto fs = std::make_shared<FaultFileBackend>();
    set_files(fs);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = "/a" + std::to_string(n++);
        // A new file name per row, because the transport lives through the whole test and would go
        // on ignoring a partial it had abandoned in an earlier row. "/a0" becomes "a0.part".
        part_ = path(at.substr(1) + ".part");
        // Order matters: the last row's faults are cleared, the starting file is written, and then
        // this row's faults are switched on, so they hit the transport and not the setup.
        fs->reset();
        test::write_file(part_, row.before);
        fs->fail_removes(true);
        fs->fail_writes(row.writes_fail);
        Reply r = reply();
        row.serve(r);
        server_.set(at, r);

        size_t seen = server_.requests().size();
        auto first = fetch(server_.url(at));
        ASSERT_EQ(first->result(), HttpResult::success) << first->error();
        EXPECT_TRUE(text(first->take_body()) == body_);
        EXPECT_EQ(asked_since(seen), row.asked);
        // The download succeeds all the same. The failed removal shows up here, with the path and
        // how long the file will be ignored.
        EXPECT_THAT(first->partial_error(), HasSubstr("Failed to delete '" + part_ + "'"));
        EXPECT_THAT(first->partial_error(), HasSubstr("left alone until the launcher restarts"));
        // The caller's next attempts: one request each, of the whole, and the file untouched.
        for (int again = 1; again <= 3; ++again) {
            seen = server_.requests().size();
            auto next = fetch(server_.url(at + "?__retry=" + std::to_string(again)));
            ASSERT_EQ(next->result(), HttpResult::success) << next->error();
            EXPECT_TRUE(text(next->take_body()) == body_);
            // No Range and no If-Range, although a partial with a readable head is still on disk:
            // the transport remembers that it gave this one up.
            EXPECT_EQ(asked_since(seen),
                      (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
        }
        // Byte for byte as before, after four attempts.
        EXPECT_TRUE(test::read_file(part_) == row.before);
    }
    // Takes the fault backend out again so that its failures do not reach later tests.
    set_files(nullptr);
}

// A 206 counts only as the range asked, ended exactly at the total it names: a part offered for
// the whole, or a body short of or past its Content-Range, fails the transfer (for the caller's
// paced retry) instead of becoming the file, and bytes appended from it are not kept.
TEST_F(CurlResume, A206IsTheFileOnlyForTheRangeAskedAndItsExactTotal) {
    const size_t kept = 600 * 1024;
    const std::string n = std::to_string(body_.size());
    const struct Row {
        const char* name;
        bool partial;        // the request carries the partial file
        std::string before;  // the partial file before; empty: none
        std::function<void(Reply&)> serve;
        std::string error;
    } rows[] = {
        {"the tail for the whole", true, "",
         [this](Reply& r) {
             // A 206 forced onto a request without a Range. Body and header agree with each other
             // (1048076 bytes from 500 on), so the sole ground for refusing it is that a whole was
             // asked for.
             r.status = 206;
             r.body = body_.substr(500);
             r.content_range = "bytes 500-" + std::to_string(body_.size() - 1) + "/" +
                               std::to_string(body_.size());
         },
         "a part, to a request of the whole file"},
        {"the tail for the whole, no partial file", false, "",
         [this](Reply& r) {
             // The same answer with no partial file set: the check must not depend on resuming.
             r.status = 206;
             r.body = body_.substr(500);
             r.content_range = "bytes 500-" + std::to_string(body_.size() - 1) + "/" +
                               std::to_string(body_.size());
         },
         "a part, to a request of the whole file"},
        {"the rest short of its total", true, http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) {
             // Names 614400-1048675/1048676, but the body stops at 1048576, 100 bytes short of
             // that total.
             r.content_range = "bytes " + std::to_string(kept) + "-" +
                               std::to_string(body_.size() + 99) + "/" +
                               std::to_string(body_.size() + 100);
         },
         "the body ends at byte " + n + " of " + std::to_string(body_.size() + 100)},
        {"the rest past its total", true, http_resume::head(kEtag) + body_.substr(0, kept),
         [this](Reply& r) {
             // Names 614400-1048475/1048476, so the body runs 100 bytes past the total.
             r.content_range = "bytes " + std::to_string(kept) + "-" +
                               std::to_string(body_.size() - 101) + "/" +
                               std::to_string(body_.size() - 100);
         },
         "the body runs past the " + std::to_string(body_.size() - 100) + " bytes it names"},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = "/p" + std::to_string(i++);
        std::remove(part_.c_str());
        if (!row.before.empty()) test::write_file(part_, row.before);
        Reply r = reply();
        row.serve(r);
        server_.set(at, r);
        const size_t seen = server_.requests().size();

        // Built by hand because fetch() sets a partial file on every request, and one row must go
        // without.
        auto req = http_.get(server_.url(at));
        if (row.partial) req->set_partial_file(part_);
        req->send();
        ASSERT_TRUE(finish(http_, *req));
        EXPECT_EQ(req->result(), HttpResult::protocol_error);
        EXPECT_THAT(req->error(), HasSubstr("HTTP 206 for " + server_.url(at)));
        EXPECT_THAT(req->error(), HasSubstr(row.error));
        EXPECT_TRUE(req->take_body().empty());
        // Exactly one request: unlike a wrong Content-Range, these answers are not asked again by
        // the transport itself.
        EXPECT_EQ(server_.requests().size(), seen + 1);
        // Holds also for the rows that began with 600 KiB kept: the earlier bytes go too, so a
        // retry starts from 0.
        EXPECT_FALSE(test::file_exists(part_));
    }
}

// The byte limit (a file's expected length) is of the whole: the kept bytes count, so a rest
// that fits the limit alone still fails when kept and rest together pass it.
TEST_F(CurlResume, TheKeptBytesCountAgainstTheByteLimit) {
    const size_t kept = 600 * 1024;
    const uint64_t size = body_.size();
    const struct Row {
        const char* name;
        size_t kept;
        // Inclusive: 614400 kept + 434176 served = 1048576 passes under a limit of 1048576 and
        // fails under 1048575, though the rest alone is far below both.
        uint64_t limit;
        // Chunked answers carry no Content-Length, so that row checks the limit without a length
        // declared by that header.
        Fault fault;
        std::vector<std::string> ranges;  // the Range of each request
        // True when the limit was exceeded, which means the request fails.
        bool passed;
    } rows[] = {
        {"kept and rest reach the limit",
         kept,
         size,
         Fault::none,
         {"bytes=" + std::to_string(kept) + "-"},
         false},
        {"the rest fits, the whole does not",
         kept,
         size - 1,
         Fault::none,
         {"bytes=" + std::to_string(kept) + "-"},
         true},
        {"the rest fits, chunked",
         kept,
         size - 1,
         Fault::chunked,
         {"bytes=" + std::to_string(kept) + "-"},
         true},
        {"kept past the limit: the whole asked", size, size - 1, Fault::none, {""}, true},
    };
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = "/l" + std::to_string(i++);
        // Rewritten for each row, since an earlier one may have completed or dropped the file. In
        // the last row the kept 1048576 bytes already exceed the limit of 1048575, so they are not
        // resumed from.
        test::write_file(part_, http_resume::head(kEtag) + body_.substr(0, row.kept));
        Reply r = reply();
        r.fault = row.fault;
        server_.set(at, r);

        const size_t seen = server_.requests().size();
        auto req = fetch(server_.url(at), row.limit);
        std::vector<std::string> ranges;
        for (const auto& [range, if_range] : asked_since(seen)) ranges.push_back(range);
        EXPECT_EQ(ranges, row.ranges);
        EXPECT_EQ(req->passed_limit(), row.passed) << req->error();
        // Going over the limit has its own flag as well as an error result, and the message names
        // the limit that was set.
        if (row.passed) {
            EXPECT_EQ(req->result(), HttpResult::data_processing_error);
            EXPECT_THAT(req->error(), HasSubstr("limit of " + std::to_string(row.limit)));
        } else {
            ASSERT_EQ(req->result(), HttpResult::success) << req->error();
            EXPECT_TRUE(text(req->take_body()) == body_);
        }
    }
}

}  // namespace
}  // namespace dlaunch::engine
