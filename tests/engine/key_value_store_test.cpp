#include "engine/key_value_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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

TEST_F(KeyValueStoreTest, ATransactionKeepsAllOfItsWritesOrNone) {
    const std::string file = path("kv.sqlite3");
    {
        KeyValueStore kv(file);
        kv.set("a", "old");
        kv.set("gone", "x");
        kv.transaction([&] {
            kv.set("a", "new");
            kv.transaction([&] { kv.set("b", "new"); });  // joins the outer one
            kv.remove("gone");
            // Not yet visible to another connection of the file.
            EXPECT_EQ(KeyValueStore(file).get("a", "-"), "old");
        });
        EXPECT_EQ(kv.get("a", "-"), "new");
        EXPECT_EQ(kv.get("b", "-"), "new");
        EXPECT_FALSE(kv.has("gone"));

        // A change that throws half way keeps nothing, and the store goes on.
        EXPECT_THROW(kv.transaction([&] {
            kv.set("a", "half");
            kv.remove("b");
            throw std::runtime_error("half way");
        }),
                     std::runtime_error);
        EXPECT_EQ(kv.get("a", "-"), "new");
        EXPECT_EQ(kv.get("b", "-"), "new");
        kv.set("c", "after");
    }
    // The process ends in the middle of one: the file keeps none of it.
    EXPECT_EXIT(
        {
            KeyValueStore kv(file);
            kv.transaction([&] {
                kv.set("a", "killed");
                kv.remove("c");
                std::_Exit(3);
            });
        },
        ::testing::ExitedWithCode(3), "");
    KeyValueStore kv(file);
    EXPECT_EQ(kv.get("a", "-"), "new");
    EXPECT_EQ(kv.get("c", "-"), "after");
}

TEST_F(KeyValueStoreTest, ACommitInTheWriteAheadLogSurvivesTheProcessEnding) {
    const std::string file = path("kv.sqlite3");
    // The process ends with the commit only in the log, never copied into the file.
    EXPECT_EXIT(
        {
            KeyValueStore kv(file);
            kv.set("a", "committed");
            if (!test::file_exists(file + "-wal")) std::_Exit(4);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(KeyValueStore(file).get("a", "-"), "committed");
}

}  // namespace
}  // namespace dlaunch::engine
