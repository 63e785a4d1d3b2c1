// Folder copies and listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/files.h"
#include "engine/testing/memory_file_backend.h"
#include "io/ufile.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using Names = std::vector<std::string>;

// The files live in memory, whose folders list in name order, so the reversed order of
// listings is observable.
class UfileTreeTest : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        files_ = std::make_shared<engine::MemoryFileBackend>();
        // A new memory backend does not hold the test folder yet. It is created before the backend
        // is installed, so that Ufile and the helpers below start from the same existing root.
        files_->create_dirs(dir());
        engine::set_files(files_);
    }

    // Arranging and checking the files.
    void write_file(const std::string& p, const std::string& content) const {
        // Parent folders are made first, so tests can name deep paths directly.
        files_->create_dirs(std::filesystem::path(p).parent_path().string());
        files_->write(p, {reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    }
    std::string read_file(const std::string& p) const {
        const std::vector<uint8_t> b = files_->read(p);
        return {b.begin(), b.end()};
    }
    void make_dirs(const std::string& p) const { files_->create_dirs(p); }
    void remove_all(const std::string& p) const {
        // Tolerates a missing folder, as in the first round of a loop that clears its output.
        if (files_->is_dir(p)) files_->remove_tree(p);
    }
    bool is_directory(const std::string& p) const { return files_->is_dir(p); }
    Names list_dir(const std::string& d) const {
        Names out;
        for (const engine::DirEntry& e : files_->list(d)) out.push_back(e.name);
        return out;
    }
    // Every file and folder under `root`, relative, folders with a trailing "/", sorted.
    Names tree(const std::string& root, const std::string& rel = "") const {
        Names out;
        for (const engine::DirEntry& e : files_->list(root + "/" + rel)) {
            out.push_back(rel + e.name + (e.is_dir ? "/" : ""));
            if (e.is_dir) {
                // Goes down by extending `rel`: from "" to "sub/", then "sub/b.png" and so on,
                // while `root` stays fixed. That is why names come out relative to the root at any
                // depth.
                const Names below = tree(root, rel + e.name + "/");
                out.insert(out.end(), below.begin(), below.end());
            }
        }
        // Each level sorts its own part, but the outermost call settles the final order. A folder
        // comes right before its content, as "sub/" is a prefix of "sub/b.png".
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<engine::MemoryFileBackend> files_;
};

TEST_F(UfileTreeTest, CopyDirFiltersExtensionsAndFollowsChild) {
    const std::string src = path("src/");
    for (const char* f : {"a.png", "a.meta", "noext", "sub/b.png", "sub/b.meta"})
        write_file(src + f, f);
    // An empty folder holds no file that would cause its creation, so it shows whether folders are
    // copied for their own sake.
    make_dirs(src + "empty");

    // The empty string in an ignore list stands for files without an extension, here "noext"; it
    // does not switch the filter off.
    const Names meta{".meta"}, none_ext{""};
    // A null `ignore` copies everything. The filter also holds in subfolders: {".meta"} drops both
    // a.meta and sub/b.meta. Without `child` no folder is made at all, so "empty/" and "sub/" are
    // both absent.
    struct Case {
        const char* name;
        const Names* ignore;
        bool child;
        Names expected;
    } cases[] = {
        {"ignore .meta", &meta, true, {"a.png", "empty/", "noext", "sub/", "sub/b.png"}},
        {"ignore no extension",
         &none_ext,
         true,
         {"a.meta", "a.png", "empty/", "sub/", "sub/b.meta", "sub/b.png"}},
        {"no ignore",
         nullptr,
         true,
         {"a.meta", "a.png", "empty/", "noext", "sub/", "sub/b.meta", "sub/b.png"}},
        {"no child", &meta, false, {"a.png", "noext"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying adds to what is there, so files from the previous case would otherwise appear in
        // this one.
        remove_all(path("out"));
        // No trailing "/": the files still go into the folder, not beside it.
        Ufile::copy_dir(src, path("out"), c.ignore, c.child);
        EXPECT_EQ(tree(path("out")), c.expected);
        // If the target were joined without a "/", files such as "outa.png" would turn up here
        // beside the folder.
        EXPECT_EQ(list_dir(dir()), (Names{"out", "src"}));
    }
}

TEST_F(UfileTreeTest, CopyDirReplacesExistingFiles) {
    write_file(path("src/a.txt"), "new");
    write_file(path("out/a.txt"), "old and longer");
    Ufile::copy_dir(path("src"), path("out/"));
    EXPECT_EQ(read_file(path("out/a.txt")), "new");
}

TEST_F(UfileTreeTest, CopyFilesMakesSubFoldersOfNames) {
    write_file(path("src/a.bin"), "a");
    write_file(path("src/x/y/b.bin"), "b");
    write_file(path("dst/a.bin"), "old a");
    // Each name is appended to both roots, and the missing folders x/ and x/y/ are made under the
    // target. The existing a.bin is replaced.
    Ufile::copyFiles(path("src/"), path("dst/"), {"a.bin", "x/y/b.bin"});
    EXPECT_EQ(tree(path("dst")), (Names{"a.bin", "x/", "x/y/", "x/y/b.bin"}));
    EXPECT_EQ(read_file(path("dst/a.bin")), "a");
    EXPECT_EQ(read_file(path("dst/x/y/b.bin")), "b");

    // With no names to copy, the target folder is still created.
    Ufile::copyFiles(path("src/"), path("new/"), {});
    EXPECT_TRUE(is_directory(path("new")));
    EXPECT_THROW(Ufile::copyFiles(path("src/"), path("dst/"), {"missing.bin"}), engine::FileError);
}

class UfileListTest : public UfileTreeTest {
  protected:
    void SetUp() override {
        UfileTreeTest::SetUp();
        // Kept with its trailing "/", so cutting it off a listed path leaves a clean relative
        // name.
        root_ = path("ls/");
        // Listed in this order: the top folder's files, then sub/.
        for (const char* f :
             {"a.png", "ab.png", "b.txt", "x.meta", "图.png", "sub/c.png", "sub/d.meta"})
            write_file(root_ + f, f);
    }
    // The listing under `root_`, made relative again for readable expectations.
    Names rel(const Names& listed) const {
        Names out;
        for (const std::string& p : listed) {
            // EXPECT is used because the ASSERT macros need a function that returns nothing.
            EXPECT_TRUE(p.starts_with(root_)) << p;
            out.push_back(p.substr(root_.size()));
        }
        return out;
    }
    std::string root_;
};

TEST_F(UfileListTest, PatternsListMatchesLastFirstPatternByPattern) {
    // Each pattern gives its matches in reverse listing order, and the runs follow one another
    // without merging. {"a*", "*.png"} first gives ab.png, a.png, then 图.png, ab.png, a.png, so
    // two files appear twice. "?" stands for one character and not one byte: 图 takes three bytes
    // and still matches "?.png". "*b*" does not list sub/c.png, so the file name is matched
    // without its folder. A pattern that asks for .meta files gets them.
    struct Case {
        Names ext;
        bool child;
        Names expected;
    } cases[] = {
        {{"*.png"}, true, {"sub/c.png", "图.png", "ab.png", "a.png"}},
        {{"*.png"}, false, {"图.png", "ab.png", "a.png"}},
        {{"?.png"}, true, {"sub/c.png", "图.png", "a.png"}},
        {{"*.meta"}, true, {"sub/d.meta", "x.meta"}},
        {{"a*", "*.png"}, false, {"ab.png", "a.png", "图.png", "ab.png", "a.png"}},
        {{"*b*"}, true, {"b.txt", "ab.png"}},
        {{"nothing*"}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ext) + (c.child ? " child" : ""));
        EXPECT_EQ(rel(Ufile::file_ls(root_, &c.ext, nullptr, c.child)), c.expected);
    }
}

TEST_F(UfileListTest, NoPatternListsEveryFileButMeta) {
    const Names all{"sub/c.png", "图.png", "b.txt", "ab.png", "a.png"};
    // A single catch-all pattern makes the whole list count as no pattern. In `mixed`, "*.png"
    // therefore adds no run of its own, and the PNG files are listed once.
    const Names empty, star_dot_star{"*.*"}, dot_star{".*"}, mixed{"*.png", "*.*"};
    // The cast is needed because a braced list must have one element type, and a bare nullptr
    // differs from the pointers beside it.
    for (const Names* ext :
         {static_cast<const Names*>(nullptr), &empty, &star_dot_star, &dot_star, &mixed}) {
        SCOPED_TRACE(ext ? ::testing::PrintToString(*ext) : "absent");
        EXPECT_EQ(rel(Ufile::file_ls(root_, ext)), all);
    }
    EXPECT_EQ(rel(Ufile::file_ls(root_, nullptr, nullptr, false)),
              (Names{"图.png", "b.txt", "ab.png", "a.png"}));
}

TEST_F(UfileListTest, AppendsToTheGivenListWithSlashes) {
    Names ret{"kept"};
    const Names ext{"c.*"};
    // The folder without its trailing "/" is joined with one.
    const Names out = Ufile::file_ls(path("ls"), &ext, &ret);
    // Matches go behind what the list already held, and the returned list is the full one,
    // including "kept".
    EXPECT_EQ(ret, (Names{"kept", root_ + "sub/c.png"}));
    EXPECT_EQ(out, ret);

    // A missing folder counts as empty: no exception, and the given list keeps its entries.
    EXPECT_EQ(Ufile::file_ls(path("missing"), nullptr, &ret), (Names{"kept", root_ + "sub/c.png"}));
    EXPECT_EQ(ret.size(), 2u);
    EXPECT_TRUE(Ufile::file_ls(path("missing")).empty());
}

}  // namespace
}  // namespace dlaunch
