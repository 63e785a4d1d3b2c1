// The storage check before the downloads: with too little free space for the files to fetch the
// boot shows the storage error at once and fetches nothing; once there is room it goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/boot_env.h"
#include "engine/files.h"
#include "engine/testing/fault_file_backend.h"

namespace dlaunch {
namespace {

using ::testing::IsEmpty;

class StorageCheckTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        files_ = std::make_shared<engine::FaultFileBackend>();
        engine::set_files(files_);
    }
    void TearDown() override {
        engine::set_files(nullptr);
        BootEnv::TearDown();
    }
    std::vector<std::string> file_requests() const {
        std::vector<std::string> out;
        for (const auto& s : server_.seen)
            if (s.url.find("_versionh") == std::string::npos &&
                s.url.find("sd/extend") == std::string::npos &&
                s.url.find("/_tracks/") == std::string::npos)
                out.push_back(s.url);
        return out;
    }
    std::shared_ptr<engine::FaultFileBackend> files_;
};

TEST_F(StorageCheckTest, TooLittleSpaceShowsTheWindowAtOnceAndFetchesNothingUntilThereIsRoom) {
    publish_game();
    serve_manifest();
    // The files plus 10% plus 16 MiB do not fit in 10 MiB.
    files_->set_free_space(10u << 20);
    boot();
    ASSERT_TRUE(run_until([&] { return window_shown(); }, 30));
    EXPECT_EQ(tip(), "storage full：need 7 MB");
    EXPECT_EQ(launch->err_txt_content->text, "存储空间不足，请清理手机存储后点击继续等待。");
    EXPECT_TRUE(wait_button_shown());
    run_ms(5000);
    EXPECT_THAT(file_requests(), IsEmpty());
    EXPECT_FALSE(launched());

    // The player makes room and presses wait: the boot goes on at once.
    files_->set_free_space(std::nullopt);
    launch->on_wait();
    EXPECT_FALSE(window_shown());
    ASSERT_TRUE(run_until([&] { return launched(); }, 100));
    EXPECT_TRUE(game_started());
    EXPECT_EQ(file_requests().size(), 2u);
}

TEST_F(StorageCheckTest, RoomMadeWithoutThePlayerIsSeenWithinASecond) {
    publish_game();
    serve_manifest();
    files_->set_free_space(1u << 20);
    boot();
    ASSERT_TRUE(run_until([&] { return window_shown(); }, 30));
    files_->set_free_space(std::nullopt);
    ASSERT_TRUE(run_until([&] { return launched(); }, 60));
}

}  // namespace
}  // namespace dlaunch
