// The group download over more than one content root: which root each attempt asks, as files
// fail and roots go bad.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/frame_loop.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/worker_pool.h"
#include "io/ufile_item.h"
#include "net/content_roots.h"
#include "net/sys_www.h"
#include "net/ufile_group.h"
#include "runtime/e_api.h"
#include "runtime/service_env.h"
#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using Item = std::shared_ptr<Ufile_item>;

constexpr const char* kA = "http://a.test/android/";
constexpr const char* kB = "http://b.test:8080/cdn/";

Item entry(const std::string& name, const std::string& content) {
    return std::make_shared<Ufile_item>(name,
                                        Eutil::md5_bytes(Bytes(content.begin(), content.end())),
                                        static_cast<int32_t>(content.size()));
}

std::string cache_name(const Ufile_item& f) {
    return f.name + "_" + f.md5;
}

class GroupRootsTest : public test::ServiceEnv {
  protected:
    void SetUp() override {
        ServiceEnv::SetUp();
        engine::WorkerPool::set_workers(0);
        http_ = std::make_shared<engine::FakeHttpTransport>();
        engine::set_http(http_);
        E_api::init();
        ASSERT_NE(E_api::loader, nullptr);
        E_ini::cdn_pf = kA;
        roots_ = std::make_shared<ContentRoots>(std::vector<std::string>{kA, kB});
        group_.roots = roots_;
        group_.customLoadItem = Fn_load_item([](const Item& f, const Fn_load_check& complete) {
            complete(cache_name(*f), nullptr, -1);
        });
        group_.onComplete = Action([this] { ++completed_; });
    }
    void TearDown() override {
        group_.reset();
        engine::set_http(nullptr);
        ServiceEnv::TearDown();
    }
    static void frames(int n) {
        for (int i = 0; i < n; ++i) engine::FrameLoop::shared().frame();
    }
    // The running requests, after a few frames to let queued ones start.
    std::vector<engine::FakeHttpRequest*> running() {
        frames(2);
        return http_->running();
    }
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& r : http_->requests()) out.push_back(r->url);
        return out;
    }
    size_t asked_at(const std::string& root) const {
        size_t n = 0;
        for (const auto& r : http_->requests()) n += r->url.starts_with(root) ? 1 : 0;
        return n;
    }

    std::shared_ptr<engine::FakeHttpTransport> http_;
    std::shared_ptr<ContentRoots> roots_;
    UfileGroup group_;
    int completed_ = 0;
};

TEST_F(GroupRootsTest, EachKindOfFailureTwiceAtARootSendsTheFileToTheNext) {
    // The manager's retries off: each attempt reaches the group, and its passes ask again.
    E_api::loader->retry = 0;
    enum class Fault { unavailable, missing, refused, wrong_length, wrong_md5 };
    struct Case {
        const char* name;
        Fault fault;
    } const cases[] = {
        {"503", Fault::unavailable},       {"404", Fault::missing},
        {"no answer", Fault::refused},     {"a wrong length", Fault::wrong_length},
        {"a wrong MD5", Fault::wrong_md5},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        group_.reset();
        group_.onComplete = Action([this] { ++completed_; });
        completed_ = 0;
        // Fresh roots: two files failing twice each and a third once would skip a.
        group_.roots = roots_ = std::make_shared<ContentRoots>(std::vector<std::string>{kA, kB});
        const std::string content = "content " + std::to_string(n++);
        const Item f = entry("f" + std::to_string(n) + ".so", content);
        group_.addFile(f);
        const size_t first = http_->count();
        group_.load();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto run = running();
            ASSERT_EQ(run.size(), 1u);
            engine::FakeHttpRequest& r = *run[0];
            EXPECT_TRUE(r.url.starts_with(kA + cache_name(*f))) << r.url;
            switch (c.fault) {
                case Fault::unavailable:
                case Fault::missing:
                    r.status = c.fault == Fault::missing ? 404 : 503;
                    r.fail(engine::HttpResult::protocol_error, "HTTP error");
                    break;
                case Fault::refused:
                    r.fail(engine::HttpResult::connection_error, "refused");
                    break;
                case Fault::wrong_length:
                    r.succeed(content + "!");
                    break;
                case Fault::wrong_md5:
                    r.succeed(std::string(content.size(), 'x'));
                    break;
            }
            frames(2);
            ASSERT_TRUE(group_.reLoadFailed());
        }
        auto run = running();
        ASSERT_EQ(run.size(), 1u);
        EXPECT_TRUE(run[0]->url.starts_with(kB + cache_name(*f) + "?t=")) << run[0]->url;
        run[0]->succeed(content);
        frames(3);
        // Each pass completes, the two that left it failed too.
        EXPECT_EQ(completed_, 3);
        EXPECT_TRUE(group_.failed.empty());
        EXPECT_EQ(f->aaa, 2);
        EXPECT_EQ(roots_->served_by(cache_name(*f)), 1u);
        EXPECT_EQ(http_->count() - first, 3u);
        EXPECT_FALSE(roots_->skipped(0));
    }
}

TEST_F(GroupRootsTest, TheManagersRetriesFollowTheFileAndFiveFailuresInARowSkipTheRoot) {
    // The manager retries three times; a answers 503 to everything.
    E_api::loader->retry = 3;
    std::vector<Item> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(entry("m" + std::to_string(i) + ".so", "body" + std::to_string(i)));
    for (const Item& f : files) group_.addFile(f);
    group_.load();
    for (int round = 0; round < 20 && completed_ == 0; ++round) {
        for (engine::FakeHttpRequest* r : running()) {
            if (r->url.starts_with(kA)) {
                r->status = 503;
                r->fail(engine::HttpResult::protocol_error, "HTTP 503");
            } else {
                for (const Item& f : files)
                    if (r->url.find(cache_name(*f)) != std::string::npos)
                        r->succeed("body" + f->name.substr(1, 1));
            }
        }
    }
    frames(3);
    EXPECT_EQ(completed_, 1);
    EXPECT_TRUE(group_.failed.empty());
    // The three were out at once: each spent its two attempts at a, the fifth of which skipped
    // it; each retry went to the root its file was at when the attempt before failed.
    EXPECT_EQ(asked_at(kA), 6u);
    EXPECT_EQ(asked_at(kB), 3u);
    EXPECT_TRUE(roots_->skipped(0));
    EXPECT_EQ(roots_->served(1), 3);
    for (const Item& f : files) EXPECT_EQ(roots_->served_by(cache_name(*f)), 1u);
    // The retries at b keep the manager's marks.
    size_t marked = 0;
    for (const std::string& u : asked())
        marked += u.starts_with(kB) && u.find("__retry=") != std::string::npos;
    EXPECT_EQ(marked, 3u);

    // A later group of the run asks b at once.
    UfileGroup later;
    later.roots = roots_;
    later.customLoadItem = group_.customLoadItem;
    const Item late = entry("late.so", "late");
    later.addFile(late);
    later.load();
    auto run = running();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0]->url, kB + cache_name(*late));
    run[0]->succeed("late");
    frames(3);
    EXPECT_EQ(late->aaa, 2);
    EXPECT_EQ(asked_at(kA), 6u);
}

}  // namespace
}  // namespace dlaunch
