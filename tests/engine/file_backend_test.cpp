// The contract every file backend keeps: the real one, the fault-injecting one with no fault
// switched on and the one in memory pass the same tests. The disk backends' files are arranged
// and checked beside the backend, on the disk itself; the memory one's through itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/files.h"
#include "engine/testing/fault_file_backend.h"
#include "engine/testing/memory_file_backend.h"
#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

// The three makers give the typed tests a backend each. `on_disk` tells the fixture whether files
// can be arranged and checked on the disk or must go through the backend.
struct RealBackend {
    static constexpr bool on_disk = true;
    static std::shared_ptr<FileBackend> make() { return std::make_shared<RealFileBackend>(); }
};
struct QuietFaultBackend {
    static constexpr bool on_disk = true;
    static std::shared_ptr<FileBackend> make() { return std::make_shared<FaultFileBackend>(); }
};
struct MemoryBackend {
    static constexpr bool on_disk = false;
    static std::shared_ptr<FileBackend> make() { return std::make_shared<MemoryFileBackend>(); }
};

// Every test below runs once per maker, so an expectation added here binds all the backends. A
// test that one of them cannot meet has to skip it, as the link test does.
template <class Maker>
class FileBackendContract : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        fs_ = Maker::make();
        // The memory backend starts without the test folder, and writing into a missing folder is
        // an error there as well, so the folder is created first.
        if (!Maker::on_disk) fs_->create_dirs(dir());
    }

    // Arranging and checking files.
    void put(const std::string& p, const std::string& content) {
        if (Maker::on_disk) return test::write_file(p, content);
        // write() does not create folders, so the parent is made here. That lets a test put
        // "d/f.txt" without any other step.
        fs_->create_dirs(std::filesystem::path(p).parent_path().string());
        fs_->write(p, bytes_of(content));
    }
    std::string peek(const std::string& p) {
        return Maker::on_disk ? test::read_file(p) : text_of(fs_->read(p));
    }
    bool exists(const std::string& p) {
        return Maker::on_disk ? test::file_exists(p) : fs_->is_file(p);
    }
    bool folder(const std::string& p) {
        return Maker::on_disk ? std::filesystem::is_directory(p) : fs_->is_dir(p);
    }

    // Runs `op`, expecting a FileError whose message names `path` and `reason`.
    template <class Op>
    void expect_error(Op op, const std::string& path, const std::string& reason) {
        // The path is looked for with its quotes, so an error that names "t/s" does not pass for
        // one that names "t". Without ADD_FAILURE, an operation that succeeds would go unnoticed.
        try {
            op();
            ADD_FAILURE() << "no error for " << path;
        } catch (const FileError& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + path + "'"));
            EXPECT_THAT(e.what(), HasSubstr(reason));
        }
    }

    std::shared_ptr<FileBackend> fs_;
};

using Backends = ::testing::Types<RealBackend, QuietFaultBackend, MemoryBackend>;
class BackendNames {
  public:
    template <class T>
    static std::string GetName(int) {
        // The final branch takes any type that is not listed, so a fourth backend would also be
        // called "Memory" unless it gets a branch of its own.
        return std::is_same_v<T, RealBackend>         ? "Real"
               : std::is_same_v<T, QuietFaultBackend> ? "QuietFault"
                                                      : "Memory";
    }
};
TYPED_TEST_SUITE(FileBackendContract, Backends, BackendNames);

TYPED_TEST(FileBackendContract, WriteTruncatesAndReadsBack) {
    // Members are reached through `this->` in typed tests because the base class depends on the
    // type parameter, and the compiler does not look up plain names there.
    const std::string f = this->path("a.bin");
    this->fs_->write(f, bytes_of("longer content"));
    // Shorter than the first text on purpose: a write that did not truncate would leave "shortr
    // content".
    this->fs_->write(f, bytes_of("short"));
    EXPECT_EQ(text_of(this->fs_->read(f)), "short");
    this->fs_->write(f, {});
    // Writing nothing leaves an empty file; it does not delete the file.
    EXPECT_TRUE(this->fs_->is_file(f));
    EXPECT_TRUE(this->fs_->read(f).empty());
}

TYPED_TEST(FileBackendContract, WriteNewRefusesAnExistingFile) {
    const std::string f = this->path("n.bin");
    this->fs_->write_new(f, bytes_of("first"));
    this->expect_error([&] { this->fs_->write_new(f, bytes_of("second")); }, f, "File exists");
    // The refusal has to come before any truncation, so the first content is intact.
    EXPECT_EQ(this->peek(f), "first");
}

TYPED_TEST(FileBackendContract, ASyncedWriteIsAnExclusiveWriteAndFoldersSyncWhereTheyAre) {
    const std::string f = this->path("s.bin");
    this->fs_->write_new_synced(f, bytes_of("synced"));
    EXPECT_EQ(this->peek(f), "synced");
    this->expect_error([&] { this->fs_->write_new_synced(f, bytes_of("again")); }, f,
                       "File exists");
    const std::string in_missing = this->path("no/such/s.bin");
    this->expect_error([&] { this->fs_->write_new_synced(in_missing, bytes_of("x")); }, in_missing,
                       "No such file or directory");
    EXPECT_EQ(this->peek(f), "synced");

    this->fs_->sync_dir(this->dir());
    // The same folder spelled with a trailing dot, so a backend that looks folders up by their
    // text must resolve it first.
    this->fs_->sync_dir(this->path("."));
    this->expect_error([&] { this->fs_->sync_dir(this->path("none")); }, this->path("none"),
                       "No such file or directory");
    // A file that exists gives a different error from a missing folder, so callers can tell the
    // two apart.
    this->expect_error([&] { this->fs_->sync_dir(f); }, f, "Not a directory");
}

TYPED_TEST(FileBackendContract, AppendCreatesThenExtends) {
    const std::string f = this->path("log.txt");
    this->fs_->append(f, bytes_of("one "));
    this->fs_->append(f, bytes_of("two"));
    EXPECT_EQ(this->peek(f), "one two");
}

TYPED_TEST(FileBackendContract, MissingFolderOrFileFailsNamingThePath) {
    const std::string in_missing = this->path("no/such/a.bin");
    const std::string missing = this->path("missing.bin");
    const char* enoent = "No such file or directory";
    this->expect_error([&] { this->fs_->write(in_missing, bytes_of("x")); }, in_missing, enoent);
    this->expect_error([&] { this->fs_->write_new(in_missing, bytes_of("x")); }, in_missing,
                       enoent);
    this->expect_error([&] { this->fs_->append(in_missing, bytes_of("x")); }, in_missing, enoent);
    this->expect_error([&] { this->fs_->read(missing); }, missing, enoent);
    this->expect_error([&] { this->fs_->remove_file(missing); }, missing, enoent);
    this->expect_error([&] { this->fs_->list(this->path("nodir")); }, this->path("nodir"), enoent);
    // The error names the source, the path that is missing, and not the target. The check after it
    // shows that the failed copy did not leave an empty target behind.
    this->expect_error([&] { this->fs_->copy(missing, this->path("c.bin")); }, missing, enoent);
    EXPECT_FALSE(this->exists(this->path("c.bin")));
}

TYPED_TEST(FileBackendContract, FileAndFolderAreTold) {
    this->put(this->path("d/f.txt"), "x");
    EXPECT_TRUE(this->fs_->is_file(this->path("d/f.txt")));
    EXPECT_FALSE(this->fs_->is_dir(this->path("d/f.txt")));
    EXPECT_TRUE(this->fs_->is_dir(this->path("d")));
    EXPECT_FALSE(this->fs_->is_file(this->path("d")));
    // A missing path is answered with false by both queries; neither throws.
    EXPECT_FALSE(this->fs_->is_file(this->path("none")));
    EXPECT_FALSE(this->fs_->is_dir(this->path("none")));
}

TYPED_TEST(FileBackendContract, RenameReplacesTheTarget) {
    this->put(this->path("from"), "new");
    this->put(this->path("to"), "old");
    this->fs_->rename(this->path("from"), this->path("to"));
    EXPECT_EQ(this->peek(this->path("to")), "new");
    EXPECT_FALSE(this->exists(this->path("from")));
    // The first rename moved the source away, so the second must fail, and it must do so without
    // harming the target that is already in place.
    this->expect_error([&] { this->fs_->rename(this->path("from"), this->path("to")); },
                       this->path("to"), "No such file or directory");
    EXPECT_EQ(this->peek(this->path("to")), "new");
}

TYPED_TEST(FileBackendContract, CopyReplacesTheTarget) {
    this->put(this->path("src"), "content");
    // Longer than the new content, so a copy that overwrote without truncating would leave a tail
    // of the old text.
    this->put(this->path("dst"), "older and longer");
    this->fs_->copy(this->path("src"), this->path("dst"));
    EXPECT_EQ(this->peek(this->path("dst")), "content");
    EXPECT_EQ(this->peek(this->path("src")), "content");
}

TYPED_TEST(FileBackendContract, CreateDirsMakesEveryLevelAndKeepsExisting) {
    this->fs_->create_dirs(this->path("a/b/c"));
    EXPECT_TRUE(this->folder(this->path("a/b/c")));
    this->put(this->path("a/b/keep.txt"), "k");
    // Repeating the call on an existing folder, here with a trailing slash, is no error and leaves
    // the contents alone.
    this->fs_->create_dirs(this->path("a/b/"));
    EXPECT_EQ(this->peek(this->path("a/b/keep.txt")), "k");
    // A file in the way is not a folder.
    this->expect_error([&] { this->fs_->create_dirs(this->path("a/b/keep.txt/x")); },
                       this->path("a/b/keep.txt"), "Not a directory");
}

TYPED_TEST(FileBackendContract, ListGivesDirectEntriesOnly) {
    this->put(this->path("l/one.txt"), "1");
    this->put(this->path("l/sub/deep.txt"), "2");
    std::vector<DirEntry> entries = this->fs_->list(this->path("l"));
    // Directory entries come in no fixed order, so they are sorted by name before being checked by
    // index.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    // Two entries, the file and the folder: "deep.txt" lies one level further down and must not be
    // listed.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "one.txt");
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].is_dir);
}

TYPED_TEST(FileBackendContract, RemoveTreeDeletesNestedContent) {
    this->put(this->path("t/a.txt"), "a");
    this->put(this->path("t/s/b.txt"), "b");
    // "t2" begins with the same letter as "t". A backend that picked paths by bare text prefix,
    // without the separator, would delete this file too.
    this->put(this->path("t2/keep.txt"), "k");
    this->fs_->remove_tree(this->path("t/"));
    EXPECT_FALSE(this->folder(this->path("t")));
    EXPECT_FALSE(this->exists(this->path("t/s/b.txt")));
    EXPECT_EQ(this->peek(this->path("t2/keep.txt")), "k");
    // Removing a tree that is gone is an error, unlike std::filesystem::remove_all, which returns
    // 0 for a missing path.
    this->expect_error([&] { this->fs_->remove_tree(this->path("t")); }, this->path("t"),
                       "No such file or directory");
}

TYPED_TEST(FileBackendContract, RemoveTreeLeavesWhatALinkPointsTo) {
    // GTEST_SKIP returns from the test, so the memory backend does not run the lines below. They
    // are still compiled for it, as they are not in an else branch.
    if constexpr (!TypeParam::on_disk) GTEST_SKIP() << "no links in memory";
    test::write_file(this->path("t/s/b.txt"), "b");
    test::write_file(this->path("outside/keep.txt"), "k");
    // The link sits inside a subfolder, so the removal meets it while descending. Following it
    // would delete keep.txt outside the tree.
    std::filesystem::create_directory_symlink(this->path("outside"), this->path("t/s/link"));
    this->fs_->remove_tree(this->path("t/"));
    EXPECT_FALSE(std::filesystem::exists(this->path("t")));
    EXPECT_EQ(test::read_file(this->path("outside/keep.txt")), "k");
}

TYPED_TEST(FileBackendContract, SizesAndFreeSpaceAreOfExistingPathsOnly) {
    const std::string f = this->path("s.bin");
    this->fs_->write(f, bytes_of("12345"));
    EXPECT_EQ(this->fs_->file_size(f), 5u);
    this->fs_->append(f, bytes_of("678"));
    EXPECT_EQ(this->fs_->file_size(f), 8u);
    EXPECT_GT(this->fs_->free_space(this->dir()), 0u);
    // The path may be a file as well as a folder, but it has to exist.
    EXPECT_GT(this->fs_->free_space(f), 0u);
    const std::string missing = this->path("none/x");
    this->expect_error([&] { this->fs_->file_size(missing); }, missing,
                       "No such file or directory");
    this->expect_error([&] { this->fs_->free_space(missing); }, missing,
                       "No such file or directory");
}

// A file written in full beside its target and renamed into place is all a reader ever sees,
// also while other threads write and rename.
TYPED_TEST(FileBackendContract, ARenameReplacesItsTargetAtOnceForReaders) {
    const std::string target = this->path("v/current");
    // The length identifies the version: version 27 is 1027 times 'b'. A reader can therefore
    // rebuild the exact text it should have seen from the size alone.
    auto version = [](int i) { return std::string(1000 + i, static_cast<char>('a' + i % 26)); };
    this->fs_->create_dirs(this->path("v"));
    // Version 0 is in place before the writer starts, so the first read cannot find the file
    // missing.
    this->fs_->write(target, bytes_of(version(0)));
    std::atomic<bool> writing = true;
    std::thread writer([&] {
        for (int i = 1; i < 300; ++i) {
            // A new name for every version, in the target's folder, so the rename stays within one
            // file system, where it can swap the file in one step.
            const std::string tmp = unique_temp_path(target);
            this->fs_->write(tmp, bytes_of(version(i)));
            this->fs_->rename(tmp, target);
        }
        writing = false;
    });
    int torn = 0, reads = 0;
    // The second condition forces at least one read even if the writer finishes before this loop
    // starts.
    while (writing || reads == 0) {
        const std::string seen = text_of(this->fs_->read(target));
        ++reads;
        // The size is checked first, which keeps the version number from going negative. A text of
        // mixed versions or a partly written one differs from the version its length stands for
        // and counts as torn.
        if (seen.size() < 1000 || seen != version(static_cast<int>(seen.size()) - 1000)) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(text_of(this->fs_->read(target)), version(299));
    std::vector<DirEntry> left = this->fs_->list(this->path("v"));
    // Each temporary file was renamed onto the target, so only "current" remains.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "current");
}

TEST(UniqueTempPath, SameFolderAndNewPerCall) {
    const std::string a = unique_temp_path("/x/y/f.bin");
    const std::string b = unique_temp_path("/x/y/f.bin");
    // Two calls for the same target must differ, or two writers would share a temporary file and
    // mix their bytes.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("/x/y/f.bin"));
    EXPECT_EQ(std::filesystem::path(a).parent_path(), "/x/y");
}

}  // namespace
}  // namespace dlaunch::engine
