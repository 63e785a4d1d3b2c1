/*
 * Runs Resources over real files written below a "res" folder: a test puts files there, loads them
 * by path without extension and checks the kind, bytes or texture that comes back. The folder is
 * static state, set in SetUp and reset in TearDown. Loaded assets stay in a cache across calls,
 * and the last test drives the shared frame loop by hand because dropping unused assets is spread
 * over two frames.
 */
#include "engine/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/files.h"
#include "engine/frame_loop.h"
#include "support/pictures.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

// Turns an asset's bytes into a string so they can be compared with the table's text; the range
// constructor would keep a NUL byte too.
std::string text_of(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

class ResourcesTest : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        Resources::set_folder(path("res"));
    }
    // The folder outlives the fixture, so it is reset before the base is torn down; a later test
    // in the same process would otherwise look in this test's folder.
    void TearDown() override {
        Resources::set_folder("");
        TestEnv::TearDown();
    }
    // For binary pictures: the range constructor copies the full length, zero bytes included,
    // where a C string would stop at the first one.
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        test::write_file(path("res/" + name), std::string(bytes.begin(), bytes.end()));
    }
    // String literals pick this overload, converting up to their first NUL; "\x01\x02" holds none,
    // so it arrives as two bytes.
    void put(const std::string& name, const std::string& text) {
        test::write_file(path("res/" + name), text);
    }
};

TEST_F(ResourcesTest, FindsTheFileOfThePathWithoutItsExtension) {
    put("ui/logo.png", test::png_bytes(3, 2, {0, 255, 0, 255}));
    put("ui/logo.txt", "the picture wins");
    put("photo.JPG", test::jpeg_bytes(4, 4, {9, 9, 9, 255}));
    put("broken.png", "not a picture");
    put("notes.txt", "hi");
    put("blob.bin", "\x01\x02");
    put("raw", "no extension");
    put("ui/sub/x.txt", "a folder is no asset");
    // Lies beside "res", so "../secret" below names a file that exists, and a null result comes
    // from refusing the path instead of from a missing file.
    test::write_file(path("secret.txt"), "outside the folder");

    // Expected kind per path. The width doubles as a switch: 0 on a texture row means the asset
    // must exist while its texture is null, as for "broken".
    const struct {
        const char* path;
        AssetKind kind;
        int width;  // of a texture; 0 for none
        const char* text;
    } found[] = {
        {"ui/logo", AssetKind::texture, 3, ""},  // the picture wins over the text
        {"photo", AssetKind::texture, 4, ""},    // any case of extension
        {"broken", AssetKind::texture, 0, ""},   // an asset without a texture
        {"notes", AssetKind::text, 0, "hi"},
        {"blob", AssetKind::bytes, 0, "\x01\x02"},     // any other extension
        {"raw", AssetKind::bytes, 0, "no extension"},  // or none
    };
    for (const auto& row : found) {
        SCOPED_TRACE(row.path);
        const std::shared_ptr<Asset> a = Resources::load(row.path);
        // A fatal check, since the lines below dereference the asset.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->kind, row.kind);
        if (row.kind != AssetKind::texture) {
            EXPECT_EQ(text_of(a->bytes), row.text);
        } else if (row.width == 0) {
            EXPECT_EQ(a->texture, nullptr);
        } else {
            ASSERT_NE(a->texture, nullptr);
            EXPECT_EQ(a->texture->width(), row.width);
        }
    }
    const char* none[] = {
        "missing",
        "ui/sub",
        "nowhere/logo",
        "ui/logo.png",  // the extension is not part of the path
        // paths that would leave the folder or are not plain "/" paths
        "../secret",
        "ui/../notes",
        "./notes",
        "ui\\logo",
        "ui//logo",
        "",
        "/etc/hostname",
    };
    // Several of these name something real by a wrong spelling, such as "ui/../notes" for
    // notes.txt, and must still give null.
    for (const char* p : none) {
        SCOPED_TRACE(p);
        EXPECT_EQ(Resources::load(p), nullptr);
    }
    // The name is the last step of the path, without the folder.
    EXPECT_EQ(Resources::load("ui/logo")->name, "logo");
    // Counts for the whole test: neither the misses nor the undecodable broken.png may have logged
    // an error.
    EXPECT_TRUE(console_->texts(LogKind::error).empty());
}

TEST_F(ResourcesTest, TheDefaultFolderIsInTheApplicationsDataFolder) {
    Resources::set_folder("");
    EXPECT_EQ(Resources::folder(), App::data_path() + "/Resources/");
}

// Reads fail, everything else is the real file system.
class UnreadableFiles : public RealFileBackend {
  public:
    // Throws for any path, while the lookup inherited from the real backend still finds the file;
    // the failure therefore comes at reading, after the path has been resolved.
    std::vector<uint8_t> read(const std::string& path) override {
        throw FileError("open", path, EACCES);
    }
};

TEST_F(ResourcesTest, AnUnreadableFileIsNoAssetAndAnErrorNamingIt) {
    put("notes.txt", "hi");
    set_files(std::make_shared<UnreadableFiles>());
    EXPECT_EQ(Resources::load("notes"), nullptr);
    const auto errors = console_->texts(LogKind::error);
    ASSERT_EQ(errors.size(), 1u);
    // The message holds both the path the caller asked for and the full file name with its
    // extension, which the caller never gave.
    EXPECT_THAT(errors[0], HasSubstr("Resources::load 'notes': Failed to open '" +
                                     path("res/notes.txt") + "'"));
}

TEST_F(ResourcesTest, UnloadUnusedDropsOnlyWhatTheCacheAloneHoldsAndCompletesAFrameLater) {
    put("logo.png", test::png_bytes(2, 2, {1, 2, 3, 255}));
    put("notes.txt", "hi");
    put("blob.bin", "b");
    // Three degrees of use follow: notes is held by a strong pointer, logo through its texture
    // alone, and blob by nothing but the cache.
    const std::shared_ptr<Asset> notes = Resources::load("notes");
    EXPECT_EQ(Resources::load("notes"), notes);
    const std::shared_ptr<Texture> shown = Resources::load("logo")->texture;
    const std::weak_ptr<Asset> logo = Resources::load("logo");
    const std::weak_ptr<Asset> blob = Resources::load("blob");
    EXPECT_FALSE(blob.expired());  // cached

    int done = 0;
    // This call just queues the work: the next frame drops the assets and the one after it runs
    // the callback.
    Resources::unload_unused([&] { ++done; });
    EXPECT_FALSE(blob.expired());  // nothing happens before a frame

    FrameLoop& loop = FrameLoop::shared();
    loop.frame();
    EXPECT_TRUE(blob.expired());
    EXPECT_EQ(done, 0);
    EXPECT_EQ(Resources::load("notes"), notes);
    // Had the logo been dropped, lock() would give null while load() built a new asset, and the
    // two would differ.
    EXPECT_EQ(Resources::load("logo"), logo.lock());  // its texture is still shown
    EXPECT_TRUE(shown->alive());

    loop.frame();
    EXPECT_EQ(done, 1);
    // A further frame shows that the callback ran once and was not kept.
    loop.frame();
    EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace dlaunch::engine
