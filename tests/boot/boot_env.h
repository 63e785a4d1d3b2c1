#pragma once
// Boot tests: the launch scene with its folders in the temporary folder, host settings, a small
// content server that answers the scripted HTTP transport between frames, and the virtual clock.
// The game content is published here the way the publisher does it: each module as an encoded
// container named name_md5 beside a "_versionh" written by Eversion_hybrid::write_file.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/dlaunch.h"
#include "boot/eversion_hybrid.h"
#include "boot/launch_scene.h"
#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/host_bridge.h"
#include "engine/managed_runtime.h"
#include "engine/testing/fake_http_transport.h"
#include "engine/ui_text.h"
#include "engine/worker_pool.h"
#include "io/ufile_item.h"
#include "modules/test_modules.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "support/test_env.h"
#include "util/backoff.h"
#include "util/eutil.h"

namespace dlaunch::test {

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Answers the requests of the scripted transport by address (without its query), with scripted
// replies first and then the route's body; an address without a route gets a 404.
class ContentServer {
  public:
    struct Reply {
        std::optional<std::string> body;  // absent: a refused connection, or else...
        int32_t status = 0;               // ...this error status when set
    };
    struct Route {
        std::optional<std::string> body;  // absent: 404
        std::deque<Reply> first;          // replies before the body, one per request
        bool hold = false;                // leave requests running
    };
    // A request as the server saw it, with the clock when it first did.
    struct Seen {
        std::string url;
        int64_t at;
    };

    std::map<std::string, Route> routes;
    std::vector<Seen> seen;
    // While set, every request to an address starting with it is a refused connection (the
    // server is down).
    std::optional<std::string> down;

    static std::string path_of(const std::string& url) { return url.substr(0, url.find('?')); }

    void answer(engine::FakeHttpTransport& http, int64_t now) {
        for (size_t i = seen.size(); i < http.count(); ++i) seen.push_back({http.at(i).url, now});
        for (engine::FakeHttpRequest* r : http.running()) {
            if (down && r->url.starts_with(*down)) {
                r->fail(engine::HttpResult::connection_error, "Connection refused");
                continue;
            }
            auto it = routes.find(path_of(r->url));
            if (it == routes.end()) {
                refuse(*r, 404);
                continue;
            }
            Route& route = it->second;
            if (route.hold) continue;
            Reply reply{route.body, route.body ? 0 : 404};
            if (!route.first.empty()) {
                reply = route.first.front();
                route.first.pop_front();
            }
            if (reply.body) {
                r->status = 200;
                r->succeed(*reply.body);
            } else if (reply.status) {
                refuse(*r, reply.status);
            } else {
                r->fail(engine::HttpResult::connection_error, "Connection refused");
            }
        }
    }

    static void refuse(engine::FakeHttpRequest& r, int32_t status) {
        r.status = status;
        r.fail(engine::HttpResult::protocol_error,
               status == 404 ? "404 Not Found" : std::to_string(status));
    }

    // The requests whose address (without query) is `path`, in order.
    std::vector<Seen> of(const std::string& path) const {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (path_of(s.url) == path) out.push_back(s);
        return out;
    }
};

class BootEnv : public TestEnv {
  protected:
    static constexpr const char* kApi = "http://api.test/";
    static constexpr const char* kCdnPf = "http://cdn.test/android/";

    void SetUp() override {
        TestEnv::SetUp();
        engine::App::set_persistent_data_path(dir() + "base");
        engine::App::set_data_path(dir() + "app");
        engine::App::set_streaming_assets_path(dir() + "assets");
        http_ = std::make_shared<engine::FakeHttpTransport>();
        engine::set_http(http_);
        settings_ = {{"sd_api", kApi}, {"cdn", "http://cdn.test"}};
        server_.routes[extend_path()].body = R"({"data":{}})";
        // No jitter: the retry pauses are the plain backoff, 1 s, 2 s, 4 s, ...
        Backoff::set_uniform([] { return 0.5; });
    }
    void TearDown() override {
        // Cache writes still running go to the files of this test.
        engine::WorkerPool::shared().wait_idle();
        Backoff::set_uniform(nullptr);
        engine::set_http(nullptr);
        TestEnv::TearDown();
    }

    static std::string extend_path() { return std::string(kApi) + "sd/extend"; }
    static std::string versionh_path() { return std::string(kCdnPf) + "_versionh"; }
    static std::string sig_path() { return versionh_path() + ".sig"; }
    static std::string cache_name(const Ufile_item& f) { return f.name + "_" + f.md5; }
    // Where the cache lands: the application's data folder on a desktop platform.
    std::string cache_dir() const { return dir() + "app/_d/"; }
    std::string user_dir() const { return dir() + "app/_user/"; }

    // Builds the launch scene with the host settings and runs its first frame. The download
    // manager's own retries are switched off, so a failed transfer reaches the boot at once.
    void boot() {
        engine::HostBridge::install_settings(std::string(engine::host_config_class), settings_);
        launch = LaunchScene::build();
        frame();
        ASSERT_NE(E_api::loader, nullptr);
        E_api::loader->retry = 0;
    }

    // The workers finish their file work (as 33 ms of real time would let them), the server
    // answers, then one frame of 33 ms.
    void frame() {
        engine::WorkerPool::shared().wait_idle();
        server_.answer(*http_, clock_->local_ms());
        clock_->advance(33);
        engine::FrameLoop::shared().frame();
    }
    void run_ms(int64_t ms) {
        const int64_t end = clock_->local_ms() + ms;
        while (clock_->local_ms() < end) frame();
    }
    template <class Pred>
    bool run_until(Pred done, int max_frames = 300) {
        for (int i = 0; i < max_frames && !done(); ++i) frame();
        return done();
    }

    // Publishes `content` as an encoded container under its cache name, listed in the manifest.
    std::shared_ptr<Ufile_item> publish(const std::string& name, const Bytes& content, bool aot) {
        return publish_raw(name, Eutil::byte_encode(content), aot);
    }
    // Publishes `stored` as it is (the server's bytes), listed with its length and digest.
    std::shared_ptr<Ufile_item> publish_raw(const std::string& name, const Bytes& stored,
                                            bool aot) {
        const std::string md5 = Eutil::md5_bytes(stored);
        const auto len = static_cast<int32_t>(stored.size());
        if (aot)
            manifest_.add_aot(name, md5, len);
        else
            manifest_.add_hotfix(name, md5, len);
        auto& list = aot ? manifest_.aot : manifest_.hotfix;
        server_.routes[kCdnPf + name + "_" + md5].body = std::string(stored.begin(), stored.end());
        published_[name] = stored;
        return list.back();
    }
    // The manifest as the publisher writes it.
    std::string manifest_file() {
        const Bytes b = manifest_.write_file(path("content/_versionh"));
        return std::string(b.begin(), b.end());
    }
    void serve_manifest() { server_.routes[versionh_path()].body = manifest_file(); }

    // The game module and its metadata, published as aot "meta.so" and hotfix "game.dll".
    void publish_game() {
        publish("meta.so", module_bytes(TEST_MODULE_METADATA), true);
        publish("game.dll", module_bytes(TEST_MODULE_USES_METADATA), false);
    }
    bool game_started() const {
        for (const std::string& t : console_->texts(engine::LogKind::info))
            if (t == "uses_metadata: metadata says 42") return true;
        return false;
    }
    bool launched() const { return E_api::runtime && E_api::runtime->isLaunch; }

    engine::SceneObject* win() const { return launch->object()->transform_find("s/errWin"); }
    bool window_shown() const { return win()->active_self(); }
    std::string tip() const { return launch->err_txt_tip->text; }
    bool wait_button_shown() const {
        return win()->transform_find("board/btns/wait")->active_self();
    }

    // Console texts of one kind without their date stamp (an untagged record starts with the
    // space before its first value); texts without a stamp as they are.
    std::vector<std::string> lines(engine::LogKind kind) const {
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (const std::string& t : console_->texts(kind)) {
            const bool stamped = t.size() >= stamp && t[8] == ' ' && t[11] == ':' && t[21] == ' ';
            out.push_back(stamped ? t.substr(stamp) : t);
        }
        return out;
    }
    std::vector<std::string> errors() const { return lines(engine::LogKind::error); }
    // How many lines of a kind contain `part`.
    size_t count_lines(engine::LogKind kind, const std::string& part) const {
        size_t n = 0;
        for (const std::string& l : lines(kind))
            if (l.find(part) != std::string::npos) ++n;
        return n;
    }

    std::shared_ptr<engine::FakeHttpTransport> http_;
    std::map<std::string, std::string> settings_;
    ContentServer server_;
    Eversion_hybrid manifest_;
    std::map<std::string, Bytes> published_;
    Dlaunch* launch = nullptr;
};

}  // namespace dlaunch::test
