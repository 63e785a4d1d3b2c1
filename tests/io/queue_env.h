#pragma once
// Tests of the copy queue and the file lookups: TestEnv with the storage roots in the temporary
// folder, an inline worker pool unless a test asks for threads, and waits that pump the main
// queue (or whole frames) under a generous real-time deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/console.h"
#include "engine/frame_loop.h"
#include "engine/main_queue.h"
#include "engine/worker_pool.h"
#include "runtime/e_api.h"
#include "support/test_env.h"
#include "support/zip_package.h"

namespace dlaunch::test {

class QueueEnv : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        engine::WorkerPool::set_workers(0);
        E_ini::rootBase = dir();
        E_ini::rootData = dir() + "_d/";
        E_ini::rootSource = dir() + "assets/";
        E_ini::isAndroid = false;
        E_ini::log = 1;
    }
    void TearDown() override {
        // Queued file work finishes before the folder goes.
        engine::WorkerPool::set_workers(0);
        engine::MainQueue::shared().drain();
        TestEnv::TearDown();
    }

    // The texts of one console channel without their date stamp (and the space after an empty
    // tag).
    std::vector<std::string> records(engine::LogKind kind) const {
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (std::string t : console_->texts(kind)) {
            t = t.size() >= stamp ? t.substr(stamp) : t;
            if (t.starts_with(' ')) t.erase(0, 1);
            out.push_back(t);
        }
        return out;
    }
    std::vector<std::string> errors() const { return records(engine::LogKind::error); }
    std::vector<std::string> infos() const { return records(engine::LogKind::info); }

    // Drains the main queue until `done`; false when 20 s of real time pass first.
    static bool drain_until(const std::function<bool()>& done) {
        return pump_until(done, [] { engine::MainQueue::shared().drain(); });
    }
    // Runs frames (routines, then the main queue) until `done`.
    static bool frames_until(const std::function<bool()>& done) {
        return pump_until(done, [] { engine::FrameLoop::shared().frame(); });
    }

  private:
    static bool pump_until(const std::function<bool()>& done, const std::function<void()>& pump) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
            std::this_thread::yield();
        }
        return true;
    }
};

// Running as Android with a zip standing in for the application package: start-up gives
// rootSource "jar:file://<package>!/assets/" and the frame host the routines run on.
class AndroidEnv : public QueueEnv {
  protected:
    void SetUp() override {
        QueueEnv::SetUp();
        package_ = dir() + "app.zip";
        engine::App::set_platform(engine::Platform::android_player);
        engine::App::set_data_path(package_);
        engine::App::set_persistent_data_path(dir() + "device");
        engine::App::set_playing(true);
    }
    // Writes the package (members under "assets/" are the packaged assets), then starts the
    // service layer.
    void start(const std::vector<ZipMember>& members) {
        write_zip(package_, members);
        E_api::init();
        E_ini::log = 1;
        ASSERT_TRUE(E_ini::isAndroid);
        ASSERT_EQ(E_ini::rootSource, "jar:file://" + package_ + "!/assets/");
        ASSERT_NE(E_api::runtime, nullptr);
    }

    std::string package_;
};

}  // namespace dlaunch::test
