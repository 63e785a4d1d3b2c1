/*
 * Checks Ufile's three lookups, check_load, load_local and read_copy: which root answers first,
 * when a packaged file is copied into a writable root, and which calls are refused. Answers arrive
 * through callbacks that append to a list of Answer records, so their number and order are
 * compared along with path, bytes and code. Off Android the answer comes inside the call; on
 * Android a packaged file is read over later frames, while a copy in a writable root answers at
 * once. Copies are made by the asynchronous queue, so the tests wait for its running count to
 * reach zero before they look at the disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/path_rules.h"
#include "io/queue_env.h"
#include "io/ufile.h"
#include "io/ufile_item.h"

namespace dlaunch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Serves as a part of the file name. The contents used below do not have to match it, which is
// what "unchecked" in the first table row means.
constexpr const char* kMd5 = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

std::shared_ptr<Ufile_item> entry(const std::string& name) {
    return std::make_shared<Ufile_item>(name, kMd5, 999);  // the length is never compared
}

// The name a checked file has in both the cache and the package: "p.dll" becomes "p.dll_" followed
// by kMd5.
std::string cache_name(const std::string& name) {
    return name + "_" + kMd5;
}

// One answer of a lookup: the path it named and the bytes (nullopt for none).
struct Answer {
    std::string path;
    // nullopt stands for no bytes at all and differs from "", which is a file found with no
    // content.
    std::optional<std::string> bytes;
    int32_t code = 0;
    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
        return os << a.path << " " << (a.bytes ? "'" + *a.bytes + "'" : "none") << " " << a.code;
    }
};

// Keeps a null reference and an empty buffer apart; the expected answers depend on that
// difference.
std::optional<std::string> text_of(const BytesRef& b) {
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
}

// The callback holds out by reference, so the vector must outlive any lookup still pending. On
// Android that can be many frames.
Fn_load_check record_check(std::vector<Answer>& out) {
    return [&out](const std::string& path, const BytesRef& b, int32_t code) {
        out.push_back({path, text_of(b), code});
    };
}

// This callback has no code, so 0 is filled in and expected answers of load_local and read_copy
// carry 0 even when nothing was found.
Fn_load_bytes record_bytes(std::vector<Answer>& out) {
    return [&out](const std::string& path, const BytesRef& b) {
        out.push_back({path, text_of(b), 0});
    };
}

class PackagedFilesTest : public test::QueueEnv {};

TEST_F(PackagedFilesTest, CheckLoadTakesTheCacheThenThePackageAndCopiesWhatItFound) {
    E_ini::log = 2;
    const struct Row {
        const char* what;
        std::optional<std::string> cached, packaged;
        Answer answer;  // path filled in below
        std::optional<std::string> left_in_cache;
    } rows[] = {
        {"cached wins, unchecked", "cached", "packaged", {"", "cached", 0}, "cached"},
        {"cached, empty", "", std::nullopt, {"", "", 0}, ""},
        {"packaged only", std::nullopt, "packaged", {"", "packaged", 0}, "packaged"},
        {"packaged, empty", std::nullopt, "", {"", "", 0}, ""},
        {"neither", std::nullopt, std::nullopt, {"", std::nullopt, -1}, std::nullopt},
    };
    // Numbers the files so that every row has a fresh name and a copy left by an earlier row
    // cannot answer for it.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = "f" + std::to_string(n++) + ".dll";
        const std::string cn = cache_name(name);
        if (row.cached) test::write_file(E_ini::rootData + cn, *row.cached);
        if (row.packaged) test::write_file(E_ini::rootSource + cn, *row.packaged);
        console_->lines.clear();

        std::vector<Answer> got;
        Ufile::check_load(entry(name), record_check(got));
        // The row is const and its path was left blank, so the expected answer is completed in a
        // copy.
        Answer want = row.answer;
        want.path = cn;
        EXPECT_THAT(got, ElementsAre(want));  // answered inside the call
        EXPECT_THAT(infos(), Contains(StartsWith("开始检测文件")).Times(1));
        EXPECT_THAT(infos(), Contains("开始检测文件 " + E_ini::rootData + cn));

        // The answer comes before the copy is finished, so the cache can be checked only once the
        // queue is idle.
        ASSERT_TRUE(drain_until([] { return Ufile::num_copy_async() == 0; }));
        if (row.left_in_cache)
            EXPECT_EQ(test::read_file(E_ini::rootData + cn), *row.left_in_cache);
        else
            EXPECT_FALSE(test::file_exists(E_ini::rootData + cn));

        // The next boot finds the copy in the cache, even with the package gone.
        if (row.packaged && !row.cached) {
            // With the packaged file gone, only the copy in the cache can give the same answer
            // again.
            std::remove((E_ini::rootSource + cn).c_str());
            got.clear();
            Ufile::check_load(entry(name), record_check(got));
            EXPECT_THAT(got, ElementsAre(want));
        }
    }
    EXPECT_THAT(errors(), IsEmpty());

    // The start record is written from level 2 on only.
    E_ini::log = 1;
    console_->lines.clear();
    std::vector<Answer> got;
    // "f2.dll" is the "packaged only" row. Its packaged file was removed above, so this answer
    // comes from the cache copy.
    Ufile::check_load(entry("f2.dll"), record_check(got));
    EXPECT_THAT(got, ElementsAre(Answer{cache_name("f2.dll"), "packaged", 0}));
    EXPECT_THAT(infos(), IsEmpty());
}

TEST_F(PackagedFilesTest, LoadLocalAndReadCopyLookInTheirOwnRoot) {
    using Lookup = std::function<void(const std::string&, std::vector<Answer>&)>;
    // Gives load_local the signature of the table's lookup column, so one loop can run both
    // functions.
    const Lookup load_local = [](const std::string& p, std::vector<Answer>& out) {
        Ufile::load_local(p, record_bytes(out));
    };
    const Lookup read_copy = [](const std::string& p, std::vector<Answer>& out) {
        Ufile::read_copy(p, record_bytes(out));
    };
    // own_root is where in_root is written and where a copy is looked for. The "not in the data
    // root" row puts a file in rootData on purpose, to show that load_local does not look there.
    const struct Row {
        const char* what;
        Lookup lookup;
        std::string own_root;
        std::optional<std::string> in_root, packaged;
        std::optional<std::string> answer;
        bool copied;  // a copy of the packaged file is left in the lookup's root
    } rows[] = {
        {"load_local, base", load_local, E_ini::rootBase, "base", "packaged", "base", false},
        {"load_local, packaged, no copy", load_local, E_ini::rootBase, std::nullopt, "packaged",
         "packaged", false},
        {"load_local, not in the data root", load_local, E_ini::rootData, "data", std::nullopt,
         std::nullopt, false},
        {"load_local, neither", load_local, E_ini::rootBase, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"read_copy, data", read_copy, E_ini::rootData, "data", "packaged", "data", false},
        {"read_copy, packaged, copied", read_copy, E_ini::rootData, std::nullopt, "packaged",
         "packaged", true},
        {"read_copy, neither", read_copy, E_ini::rootData, std::nullopt, std::nullopt, std::nullopt,
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string rel = "pics/p" + std::to_string(n++) + ".png";
        if (row.in_root) test::write_file(row.own_root + rel, *row.in_root);
        if (row.packaged) test::write_file(E_ini::rootSource + rel, *row.packaged);

        std::vector<Answer> got;
        row.lookup(rel, got);
        EXPECT_THAT(got, ElementsAre(Answer{rel, row.answer, 0}));
        ASSERT_TRUE(drain_until([] { return Ufile::num_copy_async() == 0; }));
        // If the file was put there by the test, its presence would say nothing about a copy, so
        // those rows are skipped.
        if (!row.in_root) {
            EXPECT_EQ(test::file_exists(row.own_root + rel), row.copied);
        }
    }

    // Without a callback read_copy still leaves the copy.
    test::write_file(E_ini::rootSource + "quiet.bin", "q");
    Ufile::read_copy("quiet.bin");
    ASSERT_TRUE(drain_until([] { return Ufile::num_copy_async() == 0; }));
    EXPECT_EQ(test::read_file(E_ini::rootData + "quiet.bin"), "q");
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(PackagedFilesTest, PathsThatLeaveTheRootsAreRefused) {
    // A file beside the roots that a ".." path would reach.
    test::write_file(dir() + "secret.txt", "s");
    // Four ways out: a direct "..", one that first goes down ("a/.." is back at the root and the
    // next ".." is above it), a backslash as separator, and an absolute path.
    const char* paths[] = {"../secret.txt", "a/../../secret.txt", "..\\secret.txt",
                           "/etc/hostname"};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        console_->lines.clear();
        std::vector<Answer> got;
        Ufile::load_local(p, record_bytes(got));
        Ufile::read_copy(p, record_bytes(got));
        // A refused path still gets its answer, one per call, with the path as given and no bytes.
        EXPECT_THAT(got, ElementsAre(Answer{p, std::nullopt, 0}, Answer{p, std::nullopt, 0}));
        EXPECT_EQ(errors().size(), 2u);
    }
    struct Row {
        const char* path;
        bool escapes;
    };
    // ".." counts only as a whole path part, so "a..b/c" stays. "a/.." is refused although it
    // leads back to the folder itself, and the empty path is accepted.
    const Row rows[] = {{"a/b.png", false}, {"a..b/c", false}, {"..", true},
                        {"a/..", true},     {"\\x", true},     {"", false}};
    for (const Row& r : rows) EXPECT_EQ(!path_rules::stays_in_folder(r.path), r.escapes) << r.path;
}

TEST_F(PackagedFilesTest, RefusesMissingArgumentsAndAndroidBeforeStartUp) {
    std::vector<Answer> got;
    EXPECT_THROW(Ufile::check_load(nullptr, record_check(got)), std::invalid_argument);
    EXPECT_THROW(Ufile::check_load(entry("a"), nullptr), std::invalid_argument);
    EXPECT_THROW(Ufile::load_local("a", nullptr), std::invalid_argument);

    // Android reads go through routines on the frame host, which start-up creates.
    E_ini::isAndroid = true;
    // The precondition of the calls below: with a runtime present they could start their routines.
    ASSERT_EQ(E_api::runtime, nullptr);
    const std::function<void()> calls[] = {
        [&] { Ufile::check_load(entry("a"), record_check(got)); },
        [&] { Ufile::load_local("a", record_bytes(got)); },
        [&] { Ufile::read_copy("a"); },
        [&] { Ufile::copyAsync("a", path("b")); },
    };
    for (const auto& call : calls) EXPECT_THROW(call(), std::logic_error);
    // The refusal comes before a callback is called or a place in the queue is taken, so nothing
    // has to be undone.
    EXPECT_THAT(got, IsEmpty());
    EXPECT_EQ(Ufile::num_copy_async(), 0);
}

class AndroidPackagedFilesTest : public test::AndroidEnv {};

TEST_F(AndroidPackagedFilesTest, LookupsReadThePackageInALaterFrameAndLeaveCopies) {
    const std::string packaged = cache_name("p.dll"), empty = cache_name("e.dll");
    start({{"assets/" + packaged, "from the package"},
           {"assets/" + empty, ""},
           {"assets/pics/a.png", "picture"},
           {"assets/cfg/c.txt", "config"}});
    E_ini::log = 2;
    const std::string src = E_ini::rootSource;

    std::vector<Answer> got;
    Ufile::check_load(entry("p.dll"), record_check(got));
    Ufile::check_load(entry("e.dll"), record_check(got));
    Ufile::check_load(entry("none.dll"), record_check(got));
    Ufile::load_local("pics/a.png", record_bytes(got));
    Ufile::read_copy("cfg/c.txt");  // no callback
    EXPECT_THAT(got, IsEmpty());    // the package is read by routines, frames later

    // The read_copy call has no callback and adds no answer, so waiting for four answers alone
    // would not cover its copy.
    ASSERT_TRUE(frames_until([&] { return got.size() == 4 && Ufile::num_copy_async() == 0; }));
    // "e.dll" is in the package yet answers like the missing file, with -1 and no bytes. Off
    // Android an empty packaged file counts as found.
    EXPECT_THAT(got, ElementsAre(Answer{packaged, "from the package", 0},
                                 Answer{empty, std::nullopt, -1},  // empty counts as missing
                                 Answer{cache_name("none.dll"), std::nullopt, -1},
                                 Answer{"pics/a.png", "picture", 0}));
    EXPECT_THAT(infos(),
                Contains(StartsWith("[_copy_www_real] " + src + empty + "  bytesLength=0")));
    EXPECT_THAT(infos(), Contains("[_copy_www_real] " + src + cache_name("none.dll") +
                                  "  bytesLength=0 Failed to read '" + src +
                                  cache_name("none.dll") + "': not in the package"));

    EXPECT_EQ(test::read_file(E_ini::rootData + packaged), "from the package");
    EXPECT_FALSE(test::file_exists(E_ini::rootData + empty));
    // Here load_local leaves a copy in rootBase, which it does not do off Android.
    EXPECT_EQ(test::read_file(E_ini::rootBase + "pics/a.png"), "picture");
    EXPECT_EQ(test::read_file(E_ini::rootData + "cfg/c.txt"), "config");

    // Next time the copies answer at once, from the writable roots.
    got.clear();
    // No frames run between these calls and the check, so the answers can only have come inside
    // the calls.
    Ufile::check_load(entry("p.dll"), record_check(got));
    Ufile::load_local("pics/a.png", record_bytes(got));
    Ufile::read_copy("cfg/c.txt", record_bytes(got));
    EXPECT_THAT(got,
                ElementsAre(Answer{packaged, "from the package", 0},
                            Answer{"pics/a.png", "picture", 0}, Answer{"cfg/c.txt", "config", 0}));
    EXPECT_THAT(errors(), IsEmpty());
}

}  // namespace
}  // namespace dlaunch
