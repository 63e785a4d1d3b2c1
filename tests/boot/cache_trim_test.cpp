// The cache trim on a cache made by hand: only files that saved manifests list, their partial
// files, partial files whose complete file is there, the saved manifests themselves and
// temporary files of dead processes ever go.
#include "boot/cache_trim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "boot/boot_env.h"
#include "boot/file_digests.h"
#include "boot/release_book.h"
#include "engine/key_value_store.h"
#include "io/ufile.h"

namespace dlaunch {
namespace {

using ::testing::UnorderedElementsAre;

class CacheTrimTest : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
    }
    // A release listing `names` (with made-up digests), saved as the loader saves it.
    std::string save_release(const std::string& version,
                             const std::vector<std::pair<std::string, std::string>>& files) {
        Eversion_hybrid m;
        m.version_api = version;
        for (const auto& [name, md5] : files) m.add_hotfix(name, md5, 1);
        const Bytes bytes = m.write_file(path("scratch/" + version));
        const std::string digest = ReleaseBook::digest_of(bytes);
        Ufile::tryCreatDirectory(ReleaseBook::saved_dir());
        Ufile::write_atomic(ReleaseBook::saved_dir() + digest, bytes);
        return digest;
    }
    void put(const std::string& name) { test::write_file(E_ini::rootData + name, "x"); }
};

TEST_F(CacheTrimTest, RemovesWhatOnlyOtherReleasesNeedAndLeavesTheRest) {
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    const std::string old_release = save_release("1", {{"game", a}, {"shared", c}});
    const std::string kept = save_release("2", {{"game", b}, {"shared", c}});
    for (const std::string& f :
         {"game_" + a, "game_" + b, "shared_" + c, "game_" + a + ".part", "game_" + b + ".part",
          "lost_" + d + ".part", "level_" + d, "game_" + b + ".tmp999999999_1"})
        put(f);
    put("game_" + b + ".tmp" + std::to_string(::getpid()) + "_7");  // a write of this process

    const CacheTrim t = trim_cache({kept}, {});
    // game_b's partial goes with its complete file in place; lost_d's may be the game's own.
    EXPECT_THAT(t.removed,
                UnorderedElementsAre("game_" + a, "game_" + a + ".part", "game_" + b + ".part",
                                     "_releases/" + old_release, "game_" + b + ".tmp999999999_1"));
    EXPECT_THAT(test::list_dir(E_ini::rootData),
                UnorderedElementsAre("_releases", "game_" + b, "shared_" + c, "lost_" + d + ".part",
                                     "level_" + d,
                                     "game_" + b + ".tmp" + std::to_string(::getpid()) + "_7"));
    EXPECT_EQ(ReleaseBook::saved(), std::vector<std::string>{kept});
}

TEST_F(CacheTrimTest, ARemovedReleaseTakesItsDigestFileAndWhatWasRememberedOfItsFiles) {
    const std::string a(32, 'a'), b(32, 'b');
    engine::KeyValueStore::set_shared(
        std::make_shared<engine::KeyValueStore>(path("kv_store.sqlite3")));
    const std::string old_release = save_release("1", {{"game", a}});
    const std::string kept = save_release("2", {{"game", b}});
    put("game_" + a);
    put("game_" + b);
    std::vector<std::shared_ptr<Ufile_item>> files;
    for (const std::string& md5 : {a, b}) {
        files.push_back(std::make_shared<Ufile_item>("game", md5, 1));
        files.back()->sha256 = std::string(64, md5[0]);
    }
    file_digests::remember(files);
    file_digests::save(old_release, Bytes{'o'});
    file_digests::save(kept, Bytes{'k'});

    const CacheTrim t = trim_cache({kept}, {});
    EXPECT_THAT(t.removed, UnorderedElementsAre("game_" + a, "_releases/" + old_release,
                                                "_releases/" + old_release + ".sha256"));
    EXPECT_FALSE(file_digests::saved(old_release));
    EXPECT_EQ(file_digests::saved(kept), Bytes{'k'});
    // A file trimmed and later fetched again is hashed again.
    EXPECT_FALSE(file_digests::remembered(*files[0]));
    EXPECT_TRUE(file_digests::remembered(*files[1]));
    engine::KeyValueStore::set_shared(nullptr);
}

// A partial file goes when it is the launcher's own and nothing kept needs it, or when its
// complete file is in place (a kill between the rename and the partial's removal); the partials
// of the game's own downloads and of files still needed stay to be resumed.
TEST_F(CacheTrimTest, APartialFileGoesOnlyWhenTheLauncherOwnsItUnneededOrItsFileIsComplete) {
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e');
    struct Row {
        const char* name;
        std::string file;  // its partial is name + ".part"
        bool complete;     // the complete file is in the cache too
        bool partial_goes;
    } const rows[] = {
        {"only a trimmed release lists it", "game_" + a, false, true},
        {"only a trimmed release lists it, complete", "game_" + a, true, true},
        {"the kept release needs it", "game_" + b, false, false},
        {"the kept release needs it, complete", "game_" + b, true, true},
        {"both releases list it", "shared_" + c, false, false},
        {"kept by its cache name", "extra_" + e, false, false},
        {"the game's own download", "level_" + d, false, false},
        {"the game's own download, complete", "level_" + d, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        save_release("1", {{"game", a}, {"shared", c}});
        const std::string kept = save_release("2", {{"game", b}, {"shared", c}});
        const std::string part = row.file + ".part";
        put(part);
        if (row.complete) put(row.file);

        const CacheTrim t = trim_cache({kept}, {"extra_" + e});
        EXPECT_EQ(std::count(t.removed.begin(), t.removed.end(), part), row.partial_goes ? 1 : 0);
        EXPECT_EQ(test::file_exists(E_ini::rootData + part), !row.partial_goes);
        // The complete file goes only with the trimmed release that alone lists it.
        if (row.complete) {
            EXPECT_EQ(test::file_exists(E_ini::rootData + row.file), row.file != "game_" + a);
        }
        Ufile::del(E_ini::rootData + part);
        Ufile::del(E_ini::rootData + row.file);
    }
}

}  // namespace
}  // namespace dlaunch
