#include "engine/url_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/files.h"
#include "engine/http.h"
#include "engine/main_queue.h"
#include "engine/path_rules.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/worker_pool.h"
#include "support/hostile_inputs.h"
#include "support/peak_rss.h"
#include "support/test_env.h"
#include "support/zip_package.h"
#include "util/alloc_probe.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Built from the iterator range, so zero bytes inside the data are kept.
std::string text_of(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Drains the main queue until every loader is done; false after a generous real-time deadline.
bool drain_until_done(const std::vector<std::unique_ptr<UrlLoader>>& loaders) {
    // A steady clock, so a change of the system time can neither cut the wait short nor stretch
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        MainQueue::shared().drain();
        bool all = true;
        for (const auto& l : loaders) all = all && l->is_done();
        if (all) return true;
        // Looked at only after the scan, so loaders that finish in the last round still count as
        // done.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Leaves the processor to the workers between rounds instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class UrlLoaderTest : public test::TestEnv {
  protected:
    // Both settings would outlive the test, so they are put back before the base fixture takes
    // down its own state.
    void TearDown() override {
        WorkerPool::set_workers(0);
        set_http(nullptr);
        test::TestEnv::TearDown();
    }
};

TEST_F(UrlLoaderTest, ReadsFilesAndPackageMembersAndReportsWhatIsMissing) {
    std::string big(300 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes,
    // so a block that is lost, repeated or swapped during the read changes the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
    test::write_file(path("a.txt"), "hello");
    test::write_file(path("not.zip"), "plain text");
    const std::string pkg = path("app.zip");
    test::write_zip(pkg,
                    {{"assets/a.txt", "packaged"}, {"assets/big.bin", big}, {"assets/empty", ""}});

    // A stored member whose bytes are changed afterwards fails its checksum.
    const std::string damaged = path("damaged.zip");
    // The last argument stores the member uncompressed, so its text can be found and altered in
    // the raw archive.
    test::write_zip(damaged, {{"assets/d.txt", "intact content here"}}, true);
    {
        std::string raw = test::read_file(damaged);
        // One byte is replaced by one byte: sizes and offsets stay right and only the checksum is
        // wrong.
        raw[raw.find("intact")] = 'X';
        // The temporary stream closes at the end of this statement, so the damaged file is
        // complete before a loader opens it.
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << raw;
    }

    const std::string jar = "jar:file://" + pkg + "!/";
    // An empty result is not a failure by itself: "assets/empty" expects no bytes and no error,
    // while the failing rows expect no bytes and a message.
    const struct Row {
        std::string url;
        std::string bytes;
        std::string error;  // a part of the error text; empty for none
    } rows[] = {
        {"file://" + path("a.txt"), "hello", ""},
        {path("a.txt"), "hello", ""},
        {"file://" + path("missing"), "",
         "Failed to open '" + path("missing") + "': No such file or directory"},
        {"file://" + path(""), "", "Is a directory"},
        {jar + "assets/a.txt", "packaged", ""},
        {jar + "assets/big.bin", big, ""},
        {jar + "assets/empty", "", ""},
        {jar + "assets/none", "", "Failed to read '" + jar + "assets/none': not in the package"},
        {"jar:file://" + path("nope.zip") + "!/a", "",
         "Failed to open the package of 'jar:file://"},
        {"jar:file://" + path("not.zip") + "!/a", "", "Not a zip archive"},
        {"jar:file://" + damaged + "!/assets/d.txt", "", "CRC error"},
        {"jar:file://" + pkg, "", "no package and member"},
        {"ftp://host/a", "", "Failed to load 'ftp://host/a': unsupported location"},
    };

    // With no workers the reads run inline, with three they run on other threads; the outcome must
    // be the same.
    for (const size_t workers : {0u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool::set_workers(workers);
        std::vector<std::unique_ptr<UrlLoader>> loaders;
        for (const Row& row : rows) loaders.push_back(std::make_unique<UrlLoader>(row.url));
        // Results are published by the main queue only, so nothing is done before a drain.
        for (const auto& l : loaders) EXPECT_FALSE(l->is_done()) << l->url();
        ASSERT_TRUE(drain_until_done(loaders));
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].url);
            EXPECT_EQ(text_of(loaders[i]->bytes()), rows[i].bytes);
            // Failed loads also end at full progress, so progress alone does not tell success.
            EXPECT_EQ(loaders[i]->progress(), 1.0f);
            if (rows[i].error.empty())
                EXPECT_THAT(loaders[i]->error(), IsEmpty());
            else
                EXPECT_THAT(loaders[i]->error(), HasSubstr(rows[i].error));
        }
    }
}

TEST_F(UrlLoaderTest, RefusesMemberNamesThatLeaveThePackage) {
    // A pair of dots is refused only as a whole path segment, which is why "assets/..x" passes and
    // "assets/.." does not. Empty segments, single dots, a leading slash and the backslash form
    // are refused too.
    const struct {
        const char* member;
        bool safe;
    } names[] = {
        {"assets/a.txt", true},    {"a", true},
        {"assets/..x", true},      {"", false},
        {"/etc/passwd", false},    {"../secret", false},
        {"assets/../../x", false}, {"assets/..", false},
        {"assets//a", false},      {"./a", false},
        {"assets\\..\\x", false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.member);
        EXPECT_EQ(path_rules::is_package_member(n.member), n.safe);
    }

    // Members with such names exist in the archive, and still are not read.
    WorkerPool::set_workers(0);
    const std::string pkg = path("app.zip");
    test::write_zip(pkg, {{"../secret", "s"}, {"/abs", "a"}, {"assets/ok", "ok"}});
    std::vector<std::unique_ptr<UrlLoader>> loaders;
    // The last name would resolve to "assets/ok", which exists. It is still refused, because the
    // name is judged as written and not after resolving it.
    for (const char* m : {"../secret", "/abs", "assets/../assets/ok"})
        loaders.push_back(std::make_unique<UrlLoader>("jar:file://" + pkg + "!/" + m));
    ASSERT_TRUE(drain_until_done(loaders));
    for (const auto& l : loaders) {
        SCOPED_TRACE(l->url());
        EXPECT_THAT(l->bytes(), IsEmpty());
        EXPECT_THAT(l->error(), HasSubstr("the member name leaves the package's tree"));
    }
}

// A member is read within its recorded size, which is itself bounded, so a small package cannot
// stand for a huge member.
TEST_F(UrlLoaderTest, AMemberIsReadNoFurtherThanItsRecordedSize) {
    const struct {
        const char* what;
        uint64_t recorded, actual, limit;
        std::string error;  // a part of the error text; empty for none
    } rows[] = {
        {"honest, at the limit", 5000, 5000, 5000, ""},
        {"recorded over the limit", 5000, 5000, 4999,
         "the member's recorded size of 5000 bytes passes the limit of 4999 bytes"},
        {"data past the record", 1000, 64 << 20, package_member_limit,
         "the member's data passes its recorded size of 1000 bytes"},
        {"data short of the record", 9000, 5000, package_member_limit, "Failed to read"},
        // 123 bytes recording 1 GiB: a reservation of the record fails on a 32-bit device.
        {"1 GiB recorded in a small package", uint64_t{1} << 30, 1000, package_member_limit,
         "Failed to read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string pkg = path("lying.zip");
        test::write_lying_zip(pkg, "assets/m", row.recorded, row.actual);
        const test::PeakRss peak;
        test::reset_largest_alloc();
        std::string error;
        try {
            const std::vector<uint8_t> b = read_package_member(pkg, "assets/m", "jar:m", row.limit);
            EXPECT_EQ(b, std::vector<uint8_t>(row.actual, 0));
        } catch (const FileError& e) {
            error = e.what();
        }
        if (row.error.empty())
            EXPECT_THAT(error, IsEmpty());
        else
            EXPECT_THAT(error, HasSubstr(row.error));
        // 64 MiB of data behind a record of 1000 bytes is refused at its first read, and a
        // record is reserved only as far as the compressed bytes can fill it.
        EXPECT_LT(peak.rise(), size_t{8} << 20);
        EXPECT_LT(test::largest_alloc(), size_t{8} << 20);
    }
}

TEST_F(UrlLoaderTest, DisposeDropsAReadStillOnItsWay) {
    // With no workers the read is over once the loader is built, and only its result waits in the
    // queue. That puts dispose() between the read and its publication on every run.
    WorkerPool::set_workers(0);
    test::write_file(path("a.txt"), "hello");
    UrlLoader loader("file://" + path("a.txt"));
    loader.dispose();
    MainQueue::shared().drain();
    // A disposed loader counts as done, so code waiting on it does not hang, but it holds no
    // bytes.
    EXPECT_TRUE(loader.is_done());
    EXPECT_THAT(loader.bytes(), IsEmpty());
}

TEST_F(UrlLoaderTest, HttpIsPolledUntilTheRequestEnds) {
    auto transport = std::make_shared<FakeHttpTransport>();
    // Must come before the loaders, which send their requests as they are built.
    set_http(transport);
    const std::string ok = "http://cdn.test/a.bin", lost = "https://cdn.test/none";
    UrlLoader a(ok), b(lost);
    FakeHttpRequest& ga = *transport->find(ok);
    FakeHttpRequest& gb = *transport->find(lost);
    EXPECT_TRUE(ga.sent && gb.sent);

    // 2 of the 8 announced bytes have arrived, so progress is 2 / 8 = 0.25. The partial body stays
    // hidden until the request ends.
    ga.announce(8);
    ga.deliver("bo");
    EXPECT_FALSE(a.is_done());
    EXPECT_EQ(a.progress(), 0.25f);
    EXPECT_THAT(a.bytes(), IsEmpty());

    // The final piece is added to what came before: "bo" and "dy..!!" make the 8 bytes announced.
    ga.succeed("dy..!!");
    gb.fail(HttpResult::protocol_error, "HTTP 404");
    // No drain is needed here: the loader shows the request's state when asked.
    EXPECT_TRUE(a.is_done());
    EXPECT_EQ(text_of(a.bytes()), "body..!!");
    EXPECT_THAT(a.error(), IsEmpty());
    EXPECT_TRUE(b.is_done());
    EXPECT_THAT(b.bytes(), IsEmpty());
    EXPECT_EQ(b.error(), "Failed to load '" + lost + "': HTTP 404");

    // A loader that goes away first takes its request with it.
    auto c = std::make_unique<UrlLoader>("http://cdn.test/slow");
    FakeHttpRequest& gc = transport->last();
    c.reset();
    EXPECT_TRUE(gc.destroyed);
}

}  // namespace
}  // namespace dlaunch::engine
