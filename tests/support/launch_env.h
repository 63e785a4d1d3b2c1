#pragma once
// A fixture with the launch scene built in a temporary storage root, the remote query kept
// inside the process (a fake transport that never answers) and frames of 33 ms on the virtual
// clock.
#include <memory>

#include "boot/dlaunch.h"
#include "boot/launch_scene.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/testing/fake_http_transport.h"
#include "support/test_env.h"

namespace dlaunch::test {

class LaunchEnv : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        engine::App::set_persistent_data_path(dir() + "base");
        engine::App::set_data_path(dir() + "app");
        engine::App::set_streaming_assets_path(dir() + "assets");
        set_screen();
        engine::set_http(std::make_shared<engine::FakeHttpTransport>());
        launch = LaunchScene::build();
        root = launch->object();
    }
    void TearDown() override {
        engine::set_http(nullptr);
        TestEnv::TearDown();
    }
    // Called before the scene is built; the default keeps the engine's screen.
    virtual void set_screen() {}

    void frame() {
        clock_->advance(33);
        engine::FrameLoop::shared().frame();
    }

    Dlaunch* launch = nullptr;
    engine::SceneObject* root = nullptr;
};

}  // namespace dlaunch::test
