/*
 * Checks how E_ini::_init turns the platform and the three application paths into the storage
 * folders, the packaged-assets address, the platform flags and autoId. Each test sets the paths
 * first and then calls _init, often several times, since the results stay in static members and
 * some of them outlive a second call. The last test puts a recording backend under the file layer
 * to see which folders are really created.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "config/e_ini.h"
#include "config_fixture.h"
#include "engine/files.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using engine::App;
using engine::Platform;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

class RootsTest : public test::ConfigTest {
  protected:
    // Sets all the inputs _init reads, so it has to run before _init; the iOS and Android rows
    // replace the platform the fixture chose.
    static void platform(Platform p, std::string data, std::string persistent,
                         std::string streaming) {
        App::set_platform(p);
        App::set_data_path(std::move(data));
        App::set_persistent_data_path(std::move(persistent));
        App::set_streaming_assets_path(std::move(streaming));
    }
};

TEST_F(RootsTest, EachPlatformBranch) {
    // Used as a plain prefix, which relies on dir() ending in a slash: d + "files" is a folder
    // inside the test folder.
    const std::string d = dir();
    // The base is the persistent folder on phones, the data folder on desktop and its parent in
    // the macOS editor: "proj/Assets" gives "proj/". The phone rows leave the streaming folder
    // empty, as their source is built from the data path.
    const struct {
        const char* name;
        Platform platform;
        std::string data, persistent, streaming;
        std::string base, source;
        bool android, ios;
    } rows[] = {
        {"Android: the persistent folder; assets inside the package", Platform::android_player,
         "/data/app/com.game/base.apk", d + "files", "", d + "files/",
         "jar:file:///data/app/com.game/base.apk!/assets/", true, false},
        {"iOS: the persistent folder; Raw inside the data folder", Platform::ios_player,
         "/var/containers/Bundle/game.app/Data", d + "Documents", "", d + "Documents/",
         "/var/containers/Bundle/game.app/Data/Raw/", false, true},
        {"macOS editor: the data folder's parent", Platform::macos_editor, d + "proj/Assets",
         d + "persistent", d + "proj/Assets/StreamingAssets", d + "proj/",
         d + "proj/Assets/StreamingAssets/", false, false},
        {"desktop: the data folder", Platform::other, d + "game_Data", d + "persistent",
         d + "assets", d + "game_Data/", d + "assets/", false, false},
        {"blank packaged-assets folder", Platform::other, d + "game_Data", d + "persistent", " \t",
         d + "game_Data/", d + "game_Data/StreamingAssets/", false, false},
        {"empty packaged-assets folder", Platform::other, d + "game_Data", d + "persistent", "",
         d + "game_Data/", d + "game_Data/StreamingAssets/", false, false},
        {"Windows separators", Platform::other, d + "win\\game_Data\\", d + "persistent",
         d + "assets", d + "win/game_Data/", d + "assets/", false, false},
        {"a trailing slash is not doubled", Platform::other, d + "g/", d + "persistent",
         d + "assets", d + "g/", d + "assets/", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform(row.platform, row.data, row.persistent, row.streaming);
        // _init sets this flag but does not clear it, so without this line the iOS row would leave
        // it true for the rows that follow.
        E_ini::isIOS = false;
        E_ini::isAndroid = true;  // _init settles it for every platform
        E_ini::_init();
        EXPECT_EQ(E_ini::rootBase, row.base);
        EXPECT_EQ(E_ini::rootUser, row.base + "_user/");
        EXPECT_EQ(E_ini::rootAds, row.base + "_ads/");
        EXPECT_EQ(E_ini::rootData, row.base + "_d/");
        EXPECT_EQ(E_ini::rootSource, row.source);
        EXPECT_EQ(E_ini::isAndroid, row.android);
        EXPECT_EQ(E_ini::isIOS, row.ios);
        // autoId is a digest of rootSource, not of the storage base, so it follows the place the
        // assets come from.
        EXPECT_EQ(E_ini::autoId, Eutil::md5_p(row.source, 8));
        // _init must also have made the three folders, not just composed their names.
        for (const std::string* root : {&E_ini::rootUser, &E_ini::rootAds, &E_ini::rootData})
            EXPECT_TRUE(fs::is_directory(*root)) << *root;
    }
}

TEST_F(RootsTest, AutoIdIsStableForOneInstallPlace) {
    // The data path is a fixed text, so rootSource does not depend on the temporary test folder
    // and its digest can be compared with a literal.
    platform(Platform::android_player, "/data/app/com.game/base.apk", dir() + "files", "");
    E_ini::_init();
    ASSERT_TRUE(E_ini::autoId);
    const std::string first = *E_ini::autoId;
    EXPECT_EQ(first, "b05e696f");  // MD5 of the UTF-8 rootSource, first 4 bytes
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}")));
    E_ini::_init();
    EXPECT_EQ(E_ini::autoId, first);

    // A different package path gives a different rootSource and so a new autoId. Entries whose key
    // starts with the old id, such as the redirect, are then no longer found.
    App::set_data_path("/data/app/com.game-2/base.apk");
    E_ini::_init();
    EXPECT_NE(E_ini::autoId, first);
}

// isAndroid follows the platform at each _init, while isIOS stays true once set. Code that
// switches platforms in one process has to clear isIOS itself.
TEST_F(RootsTest, IOSFlagIsNeverReset) {
    platform(Platform::ios_player, "/app/Data", dir() + "p", "");
    E_ini::_init();
    App::set_platform(Platform::android_player);
    E_ini::_init();
    EXPECT_TRUE(E_ini::isIOS);
    EXPECT_TRUE(E_ini::isAndroid);
    App::set_platform(Platform::other);
    E_ini::_init();
    EXPECT_TRUE(E_ini::isIOS);
    EXPECT_FALSE(E_ini::isAndroid);
}

// Records the folders the file layer is asked to create.
class RecordingFiles : public engine::RealFileBackend {
  public:
    void create_dirs(const std::string& path) override {
        // Recorded before the real call, which still makes the folder; the second _init below
        // relies on finding the others in place.
        created.push_back(path);
        RealFileBackend::create_dirs(path);
    }
    std::vector<std::string> created;
};

TEST_F(RootsTest, CreatesOnlyMissingFoldersUserFirst) {
    platform(Platform::other, dir() + "game", dir() + "p", "");
    auto files = std::make_shared<RecordingFiles>();
    engine::set_files(files);
    E_ini::_init();
    EXPECT_THAT(files->created,
                ElementsAre(dir() + "game/_user/", dir() + "game/_ads/", dir() + "game/_d/"));

    // Only one of the three is taken away, so the next _init should ask for this one alone.
    // fs::remove works here because the folder is empty.
    fs::remove(dir() + "game/_ads");
    // Without this the three requests of the first _init would still be in the list.
    files->created.clear();
    E_ini::_init();
    EXPECT_THAT(files->created, ElementsAre(dir() + "game/_ads/"));
}

}  // namespace
}  // namespace dlaunch
