// E_api's texture decoding, built-in resources and memory release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/asset_archive.h"
#include "engine/frame_loop.h"
#include "engine/managed_runtime.h"
#include "engine/resources.h"
#include "engine/texture.h"
#include "runtime/e_api.h"
#include "runtime/error_records.h"
#include "support/pictures.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

TEST(LoadTexture, DecodesPicturesAndLeavesOtherBytesABlankTwoByTwoTexture) {
    // Bytes that cannot be decoded, and no bytes at all, still give a non-null texture. The {} in
    // those rows is four zero bytes, so the blank texture must be fully transparent.
    const struct {
        const char* what;
        Bytes bytes;
        int width, height;
        std::array<uint8_t, 4> first_pixel;
    } rows[] = {
        {"png", test::png_bytes(5, 3, {10, 20, 30, 128}), 5, 3, {10, 20, 30, 128}},
        {"garbage", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, 2, 2, {}},
        {"nothing", {}, 2, 2, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto t = E_api::loadTexture(row.bytes);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->width(), row.width);
        EXPECT_EQ(t->height(), row.height);
        EXPECT_EQ(t->pixel(0, 0), row.first_pixel);
        // These settings are checked for the blank texture as well as for the decoded one.
        EXPECT_FALSE(t->mipmaps());
        EXPECT_EQ(t->filter, engine::FilterMode::bilinear);
        EXPECT_EQ(t->wrap, engine::WrapMode::clamp);
        EXPECT_EQ(t->aniso_level, 1);
    }
}

class BuiltInResources : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        // Resources are then looked up by name without extension, so "notes" finds notes.txt in
        // the test's own folder.
        engine::Resources::set_folder(path("res"));
        test::write_file(path("res/notes.txt"), "hi");
        engine::ManagedRuntime::set_collect_hook([this] {
            // What the release had done by the time the collection runs.
            released_before_.push_back(notes_.expired());
        });
    }
    void TearDown() override {
        // The hook holds this fixture by pointer and is process-wide, so it must be removed before
        // the fixture goes away.
        engine::ManagedRuntime::set_collect_hook({});
        engine::Resources::set_folder("");
        E_ini::log = 0;
        TestEnv::TearDown();
    }
    // Loads a resource that nothing but the cache holds afterwards.
    void load_unheld() { notes_ = E_api::loadResources("notes"); }
    // Nothing that gc starts goes forward by itself; a test runs frames by hand and can look at
    // the state between them.
    void frame() { engine::FrameLoop::shared().frame(); }

    // Weak, so the test does not keep the resource alive itself; expired() then tells whether gc
    // released it.
    std::weak_ptr<engine::Asset> notes_;
    std::vector<bool> released_before_;  // one entry per collection
};

// One gc call spans two frames: the first releases the resource, the second runs the completion,
// which collects if asked. A recorded true means the resource was already gone when the collection
// ran.
TEST_F(BuiltInResources, GcReleasesWhatNothingHoldsAndCollectsAfterwardsOnlyWhenAsked) {
    for (const bool collect : {false, true}) {
        SCOPED_TRACE(collect);
        released_before_.clear();
        // Loaded anew in each round, since the round before has released it.
        load_unheld();
        E_api::gc(collect);
        frame();
        EXPECT_TRUE(notes_.expired());
        EXPECT_THAT(released_before_, IsEmpty());  // the completion comes a frame later
        frame();
        EXPECT_EQ(released_before_, collect ? std::vector<bool>{true} : std::vector<bool>{});
    }
    EXPECT_THAT(test::error_records(*console_), IsEmpty());
}

// A call with true sets the mark to 1, one with false sets it to 2, and the last call wins. A
// completion resets the mark to 0 and skips the collection only on 2. So {true, false} leaves 2:
// the first completion skips, the second finds 0 and collects, which makes one collection.
TEST_F(BuiltInResources, OverlappingGcCallsShareOneMarkThatEachCompletionConsumes) {
    const struct {
        std::vector<bool> calls;
        size_t collections;
    } rows[] = {
        {{false, true}, 2},  // the first completion takes the 1, the second finds 0: both collect
        {{true, false}, 1},  // the first takes the 2 and stops; the second finds 0
        {{true, true}, 2},
        {{false, false}, 1},  // the second finds 0 and collects as well
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.calls));
        released_before_.clear();
        // Both calls come before a frame runs, so their completions are pending together and meet
        // the same mark.
        for (const bool collect : row.calls) E_api::gc(collect);
        frame();
        frame();
        EXPECT_EQ(released_before_.size(), row.collections);
        frame();
        EXPECT_EQ(released_before_.size(), row.collections);  // nothing left pending
    }
}

TEST_F(BuiltInResources, GcTimesTheCollectionFromLogLevelTwo) {
    // Replaces the fixture's hook. The collection itself moves the test clock by 7, so the logged
    // duration is exactly known.
    engine::ManagedRuntime::set_collect_hook([this] { clock_->advance(7); });
    for (const int32_t level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        E_ini::log = level;
        // Drops the records of the level before, so each level is compared on its own.
        console_->lines.clear();
        E_api::gc(true);
        frame();
        frame();
        const auto info = console_->texts(engine::LogKind::info);
        if (level < 2)
            EXPECT_THAT(info, IsEmpty());
        else
            EXPECT_THAT(info, ElementsAre(EndsWith(" GC耗时 7")));
    }
    EXPECT_THAT(test::read_file(path("app.log")), EndsWith(" GC耗时 7\n"));
}

TEST_F(BuiltInResources, LoadResourcesRefusesPathsOutsideTheFolder) {
    test::write_file(path("secret.txt"), "outside");
    const auto notes = E_api::loadResources("notes");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->kind, engine::AssetKind::text);
    // The second load returns the same object from the cache while the first is still held.
    EXPECT_EQ(E_api::loadResources("notes"), notes);
    // "../secret" names a file that does exist, so null here shows that the path was refused and
    // not merely that nothing was found.
    for (const char* p : {"missing", "../secret", "/notes"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(E_api::loadResources(p), nullptr);
    }
}

}  // namespace
}  // namespace dlaunch
