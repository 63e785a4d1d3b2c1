// The sample game in the launcher's place: its metadata and assembly loaded from their bytes, its
// entry called by the launch component, frames run until it asks to quit. Its picture is the copy
// a cold boot would have left in the data folder, so no server is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/dlaunch.h"
#include "boot/launch_scene.h"
#include "engine/app.h"
#include "engine/frame_loop.h"
#include "engine/hotfix_runtime.h"
#include "engine/managed_runtime.h"
#include "runtime/e_api.h"
#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> bytes_of(const char* file) {
    const std::string s = test::read_file(file);
    EXPECT_FALSE(s.empty()) << file;
    return {s.begin(), s.end()};
}

class SampleGame : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        engine::App::set_persistent_data_path(dir() + "base");
        engine::App::set_data_path(dir() + "app");
        engine::App::set_streaming_assets_path(dir() + "assets");
        launch = LaunchScene::build();
        root = launch->object();
        frame();
        frame();  // the service layer has started
    }
    void frame() {
        clock_->advance(33);
        engine::FrameLoop::shared().frame();
    }

    Dlaunch* launch = nullptr;
    engine::SceneObject* root = nullptr;
};

TEST_F(SampleGame, StartsOnItsMetadataAndQuitsOnceTheLaunchScreenHasFadedAndThePictureArrived) {
    test::write_file(dir() + "app/_ads/logo.png", test::read_file(SAMPLE_PICTURE));
    // The assembly resolves a symbol of the metadata module: it cannot load before it.
    EXPECT_THROW(engine::ManagedRuntime::load_assembly(bytes_of(SAMPLE_ASSEMBLY)),
                 engine::ModuleError);
    ASSERT_EQ(engine::HotfixRuntime::load_metadata(bytes_of(SAMPLE_METADATA),
                                                   engine::MetadataMode::super_set),
              engine::HotfixRuntime::ok)
        << engine::HotfixRuntime::last_error();
    engine::ManagedRuntime::load_assembly(bytes_of(SAMPLE_ASSEMBLY));

    launch->call_hotfix();
    const std::string started =
        " [sample game] Main.startGameHotFix: the game started (sample-metadata 1)";
    EXPECT_THAT(test::read_file(Eutil::logFile), HasSubstr(started + "\n"));
    bool on_console = false;
    for (const std::string& line : console_->texts(engine::LogKind::info))
        on_console = on_console || line.ends_with(started);
    EXPECT_TRUE(on_console);
    EXPECT_EQ(Dlaunch::inst, nullptr);  // the splash was let go

    auto& loop = engine::FrameLoop::shared();
    int frames = 0;
    while (frames < 10000 && !loop.quit_requested()) {
        frame();
        ++frames;
    }
    ASSERT_TRUE(loop.quit_requested());
    EXPECT_GT(frames, 10);  // the bar filled and the screen faded first
    // Gone by the frame that asked to quit.
    EXPECT_EQ(root->transform_find("s"), nullptr);
    EXPECT_EQ(root->get_component<Dlaunch>(), nullptr);
    EXPECT_FALSE(static_cast<bool>(E_api::onUpdate));
    const std::string log = test::read_file(Eutil::logFile);
    EXPECT_THAT(log, HasSubstr(" [sample game] the picture arrived: _ads/logo.png 96x48\n"));
    EXPECT_THAT(log, HasSubstr(" [sample game] the launch screen has faded, quitting\n"));
}

}  // namespace
}  // namespace dlaunch
