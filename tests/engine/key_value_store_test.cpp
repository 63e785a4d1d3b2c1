/*
 * Exercises the key-value store against real files in the test's own folder: what persists between
 * two openings, how a failed opening is reported, and which store the shared accessor hands out.
 * That last choice depends on process-wide state, the persistent data folder and an optionally
 * installed store, so the order of the calls in that test matters.
 */
#include "engine/key_value_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/app.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

class KeyValueStoreTest : public test::TestEnv {};

TEST_F(KeyValueStoreTest, WritesSurviveReopening) {
    // Keys that would break SQL spliced together from text.
    const std::string quoted = "it's \"x\"; DROP TABLE kv; --";
    {
        // The inner scope destroys this store before the file is opened again, so the values read
        // below must come from disk.
        KeyValueStore kv(path("kv.sqlite3"));
        kv.set("a1b2c3d4_ver", "http://cdn/a/");
        kv.set("a1b2c3d4_ver", "c");  // replaces
        kv.set(quoted, "版本");
        kv.set("empty", "");
        kv.set("gone", "x");
        kv.remove("gone");
        kv.remove("never there");
    }
    KeyValueStore kv(path("kv.sqlite3"));
    // The second argument is what a missing key yields. "-" is never stored, so it cannot be
    // confused with a value.
    EXPECT_EQ(kv.get("a1b2c3d4_ver", "-"), "c");
    EXPECT_EQ(kv.get(quoted, "-"), "版本");
    EXPECT_TRUE(kv.has("empty"));
    EXPECT_EQ(kv.get("empty", "-"), "");  // an empty value is not a missing one
    EXPECT_FALSE(kv.has("gone"));
    EXPECT_EQ(kv.get("gone", "-"), "-");
    EXPECT_FALSE(kv.has("kv"));
}

TEST_F(KeyValueStoreTest, ABadPathFailsNamingTheFile) {
    std::filesystem::create_directory(path("folder"));
    test::write_file(path("notes.txt"), "this is not a database, just some text long enough");
    // A missing parent folder, a folder in place of a file and a file of another format must all
    // fail in the constructor, before any get or set.
    const std::string cases[] = {path("missing/kv.sqlite3"), path("folder"), path("notes.txt")};
    for (const std::string& p : cases) {
        SCOPED_TRACE(p);
        try {
            KeyValueStore kv(p);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Failed to open key-value store '" + p + "': "));
        }
    }
}

TEST_F(KeyValueStoreTest, SharedFollowsThePersistentFolderUnlessOneIsInstalled) {
    std::filesystem::create_directory(path("a"));
    std::filesystem::create_directory(path("b"));
    App::set_persistent_data_path(path("a"));
    KeyValueStore::shared().set("k", "in a");
    EXPECT_TRUE(test::file_exists(path("a/") + std::string(KeyValueStore::default_file)));

    // Changing the folder is enough to make shared() use another file, in which "k" was never
    // written.
    App::set_persistent_data_path(path("b"));
    EXPECT_EQ(KeyValueStore::shared().get("k", "-"), "-");

    auto own = std::make_shared<KeyValueStore>(path("own.sqlite3"));
    own->set("k", "own");
    KeyValueStore::set_shared(own);
    EXPECT_EQ(KeyValueStore::shared().get("k", "-"), "own");

    // Null takes the installed store away, and shared() follows the folder again; the value
    // written to "a" at the start is still there.
    KeyValueStore::set_shared(nullptr);
    App::set_persistent_data_path(path("a"));
    EXPECT_EQ(KeyValueStore::shared().get("k", "-"), "in a");
}

}  // namespace
}  // namespace dlaunch::engine
