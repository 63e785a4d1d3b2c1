#pragma once
// Download manager tests: a SysWWW on its own host object, the scripted HTTP transport, the
// virtual clock, and a recorder of every callback call (copied out, since the record handed to a
// callback is reused afterwards).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/console.h"
#include "engine/frame_loop.h"
#include "engine/scene.h"
#include "engine/scene_object.h"
#include "engine/testing/fake_http_transport.h"
#include "net/c_www_data.h"
#include "net/sys_www.h"
#include "support/test_env.h"

namespace dlaunch::test {

// One call of a requester's (or plug-in's) callback.
struct WwwCall {
    std::string tag;
    bool complete;
    int32_t errcode;
    std::optional<std::string> err_msg;
    float progress;
    uint64_t bytes;
    std::string url;
    BytesRef body;
    int32_t retry;
    int32_t status;
};

class WwwCalls {
  public:
    std::vector<WwwCall> all;

    // A callback that records each call under `tag`.
    Fn_www_getData fn(std::string tag) {
        return [this, tag](C_wwwData& d) {
            all.push_back({tag, d.isComplete, d.errcode, d.err_msg, d.progress, d.bytesLoaded,
                           d.url, d.rawData, d.req ? d.req->retry : -1, d.status});
        };
    }
    // "tag" for final reports, "tag@progress" for progress events, in call order.
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const WwwCall& c : all) {
            std::string s = c.tag;
            if (!c.complete) s += "@" + std::to_string(static_cast<int>(c.progress * 1000 + 0.5));
            out.push_back(s);
        }
        return out;
    }
    std::vector<const WwwCall*> finals() const {
        std::vector<const WwwCall*> out;
        for (const WwwCall& c : all)
            if (c.complete) out.push_back(&c);
        return out;
    }
};

class WwwTest : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        http_ = std::make_shared<engine::FakeHttpTransport>();
        engine::set_http(http_);
        host_ = engine::Scene::current().create("__runtime");
        host_alive_ = host_->weak();
        www_ = host_->add_component<SysWWW>();
    }
    void TearDown() override {
        if (!host_alive_.expired()) host_->destroy();
        engine::set_http(nullptr);
        TestEnv::TearDown();
    }

    static void frame() { engine::FrameLoop::shared().frame(); }
    // A budget clock that is spent at every reading: each step starts and finishes one transfer.
    void spend_budget_at_once() {
        www_->workClockUs = [this] { return work_us_ += 1000000; };
    }
    static void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Frames until the transport has made `count` requests (at most `limit` frames).
    void frames_until_requests(size_t count, int limit = 20) {
        for (int i = 0; i < limit && http_->count() < count; ++i) frame();
        ASSERT_EQ(http_->count(), count);
    }

    // The URLs asked of the transport, in order.
    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const auto& r : http_->requests()) out.push_back(r->url);
        return out;
    }
    std::vector<std::string> waiting() const {
        std::vector<std::string> out;
        for (const auto& r : www_->_wreq) out.push_back(r->url);
        return out;
    }

    // Console texts of one kind without their date stamp (so an untagged record starts with the
    // space before its first value).
    std::vector<std::string> lines(engine::LogKind kind) const {
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (const std::string& t : console_->texts(kind))
            out.push_back(t.size() >= stamp ? t.substr(stamp) : t);
        return out;
    }

    std::shared_ptr<engine::FakeHttpTransport> http_;
    engine::SceneObject* host_ = nullptr;
    std::weak_ptr<engine::SceneObject> host_alive_;
    SysWWW* www_ = nullptr;
    int64_t work_us_ = 0;
    WwwCalls calls_;
};

}  // namespace dlaunch::test
