// The cache trim on a cache made by hand: only files that saved manifests list, their partial
// files, the saved manifests themselves and temporary files of dead processes ever go.
#include "boot/cache_trim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/boot_env.h"
#include "boot/release_book.h"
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
    EXPECT_THAT(t.removed,
                UnorderedElementsAre("game_" + a, "game_" + a + ".part", "lost_" + d + ".part",
                                     "_releases/" + old_release, "game_" + b + ".tmp999999999_1"));
    EXPECT_THAT(test::list_dir(E_ini::rootData),
                UnorderedElementsAre("_releases", "game_" + b, "shared_" + c, "game_" + b + ".part",
                                     "level_" + d,
                                     "game_" + b + ".tmp" + std::to_string(::getpid()) + "_7"));
    EXPECT_EQ(ReleaseBook::saved(), std::vector<std::string>{kept});
}

}  // namespace
}  // namespace dlaunch
