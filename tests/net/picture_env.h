#pragma once
// Texture cache and image view tests: the started service layer over the real HTTP client and a
// loopback server, on the virtual clock. The base root is DIR/base/ and the packaged assets
// DIR/assets/, so a name that leaves the base root lands in DIR, where tests can look.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/http.h"
#include "net/c_www_custom.h"
#include "net/sys_www.h"
#include "net/sys_www_plugins.h"
#include "runtime/e_api.h"
#include "runtime/service_env.h"
#include "support/pictures.h"
#include "support/test_http_server.h"

namespace dlaunch::test {

inline std::string text_of(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

inline std::string png(int w, int h, Rgba c = {0, 0, 255, 255}) {
    return text_of(png_bytes(w, h, c));
}

class PictureEnv : public ServiceEnv {
  protected:
    void SetUp() override {
        ServiceEnv::SetUp();
        engine::App::set_data_path(dir() + "base");
        engine::App::set_streaming_assets_path(dir() + "assets");
        E_api::init();
        ASSERT_NE(E_api::loader, nullptr);
    }

    static SysWWW_plugins& cache() { return SysWWW_plugins::inst; }
    std::string base(const std::string& name) const { return E_ini::rootBase + name; }

    // One frame a millisecond of virtual time after the last, once the network thread has had
    // a moment (real time) to move a transfer on.
    void frame() {
        engine::http().wait_for_activity(5);
        clock_->advance(1);
        engine::FrameLoop::shared().frame();
    }
    // Frames until `done` holds; false after 10 s of real time.
    bool frames_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            frame();
        }
        return true;
    }
    // Frames until the download manager has nothing waiting or running.
    bool frames_until_idle() {
        return frames_until(
            [] { return E_api::loader->_wreq.empty() && E_api::loader->_loader.empty(); });
    }
    // Frames over `ms` of virtual time, one frame at least every 100 ms.
    void run_for(int64_t ms) {
        for (; ms > 0; ms -= 100) {
            clock_->advance(std::min<int64_t>(ms, 100));
            engine::FrameLoop::shared().frame();
        }
    }

    // Requests that reached the server for `path`, retries included.
    size_t gets(const std::string& path) const {
        size_t n = 0;
        for (const std::string& line : server_.request_lines())
            n += line == "GET " + path || line.starts_with("GET " + path + "?");
        return n;
    }

    TestHttpServer server_;
};

}  // namespace dlaunch::test
