// The contract every file backend keeps: the real one and the fault-injecting one with no fault
// switched on pass the same tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "engine/files.h"
#include "engine/testing/fault_file_backend.h"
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

struct RealBackend {
    static std::shared_ptr<FileBackend> make() { return std::make_shared<RealFileBackend>(); }
};
struct QuietFaultBackend {
    static std::shared_ptr<FileBackend> make() { return std::make_shared<FaultFileBackend>(); }
};

template <class Maker>
class FileBackendContract : public test::TestEnv {
  protected:
    void SetUp() override {
        test::TestEnv::SetUp();
        fs_ = Maker::make();
    }

    // Runs `op`, expecting a FileError whose message names `path` and `reason`.
    template <class Op>
    void expect_error(Op op, const std::string& path, const std::string& reason) {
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

using Backends = ::testing::Types<RealBackend, QuietFaultBackend>;
class BackendNames {
  public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, RealBackend> ? "Real" : "QuietFault";
    }
};
TYPED_TEST_SUITE(FileBackendContract, Backends, BackendNames);

TYPED_TEST(FileBackendContract, WriteTruncatesAndReadsBack) {
    const std::string f = this->path("a.bin");
    this->fs_->write(f, bytes_of("longer content"));
    this->fs_->write(f, bytes_of("short"));
    EXPECT_EQ(text_of(this->fs_->read(f)), "short");
    this->fs_->write(f, {});
    EXPECT_TRUE(this->fs_->is_file(f));
    EXPECT_TRUE(this->fs_->read(f).empty());
}

TYPED_TEST(FileBackendContract, WriteNewRefusesAnExistingFile) {
    const std::string f = this->path("n.bin");
    this->fs_->write_new(f, bytes_of("first"));
    this->expect_error([&] { this->fs_->write_new(f, bytes_of("second")); }, f, "File exists");
    EXPECT_EQ(test::read_file(f), "first");
}

TYPED_TEST(FileBackendContract, AppendCreatesThenExtends) {
    const std::string f = this->path("log.txt");
    this->fs_->append(f, bytes_of("one "));
    this->fs_->append(f, bytes_of("two"));
    EXPECT_EQ(test::read_file(f), "one two");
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
    this->expect_error([&] { this->fs_->copy(missing, this->path("c.bin")); }, missing, enoent);
    EXPECT_FALSE(test::file_exists(this->path("c.bin")));
}

TYPED_TEST(FileBackendContract, FileAndFolderAreTold) {
    test::write_file(this->path("d/f.txt"), "x");
    EXPECT_TRUE(this->fs_->is_file(this->path("d/f.txt")));
    EXPECT_FALSE(this->fs_->is_dir(this->path("d/f.txt")));
    EXPECT_TRUE(this->fs_->is_dir(this->path("d")));
    EXPECT_FALSE(this->fs_->is_file(this->path("d")));
    EXPECT_FALSE(this->fs_->is_file(this->path("none")));
    EXPECT_FALSE(this->fs_->is_dir(this->path("none")));
}

TYPED_TEST(FileBackendContract, RenameReplacesTheTarget) {
    test::write_file(this->path("from"), "new");
    test::write_file(this->path("to"), "old");
    this->fs_->rename(this->path("from"), this->path("to"));
    EXPECT_EQ(test::read_file(this->path("to")), "new");
    EXPECT_FALSE(test::file_exists(this->path("from")));
    this->expect_error([&] { this->fs_->rename(this->path("from"), this->path("to")); },
                       this->path("to"), "No such file or directory");
    EXPECT_EQ(test::read_file(this->path("to")), "new");
}

TYPED_TEST(FileBackendContract, CopyReplacesTheTarget) {
    test::write_file(this->path("src"), "content");
    test::write_file(this->path("dst"), "older and longer");
    this->fs_->copy(this->path("src"), this->path("dst"));
    EXPECT_EQ(test::read_file(this->path("dst")), "content");
    EXPECT_EQ(test::read_file(this->path("src")), "content");
}

TYPED_TEST(FileBackendContract, CreateDirsMakesEveryLevelAndKeepsExisting) {
    this->fs_->create_dirs(this->path("a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(this->path("a/b/c")));
    test::write_file(this->path("a/b/keep.txt"), "k");
    this->fs_->create_dirs(this->path("a/b/"));
    EXPECT_EQ(test::read_file(this->path("a/b/keep.txt")), "k");
    // A file in the way is not a folder.
    this->expect_error([&] { this->fs_->create_dirs(this->path("a/b/keep.txt/x")); },
                       this->path("a/b/keep.txt"), "Not a directory");
}

TYPED_TEST(FileBackendContract, ListGivesDirectEntriesOnly) {
    test::write_file(this->path("l/one.txt"), "1");
    test::write_file(this->path("l/sub/deep.txt"), "2");
    std::vector<DirEntry> entries = this->fs_->list(this->path("l"));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "one.txt");
    EXPECT_FALSE(entries[0].is_dir);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].is_dir);
}

TYPED_TEST(FileBackendContract, RemoveTreeDeletesNestedContentButNotLinkedFolders) {
    test::write_file(this->path("t/a.txt"), "a");
    test::write_file(this->path("t/s/b.txt"), "b");
    test::write_file(this->path("outside/keep.txt"), "k");
    std::filesystem::create_directory_symlink(this->path("outside"), this->path("t/s/link"));
    this->fs_->remove_tree(this->path("t/"));
    EXPECT_FALSE(std::filesystem::exists(this->path("t")));
    EXPECT_EQ(test::read_file(this->path("outside/keep.txt")), "k");
}

TEST(UniqueTempPath, SameFolderAndNewPerCall) {
    const std::string a = unique_temp_path("/x/y/f.bin");
    const std::string b = unique_temp_path("/x/y/f.bin");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("/x/y/f.bin"));
    EXPECT_EQ(std::filesystem::path(a).parent_path(), "/x/y");
}

}  // namespace
}  // namespace dlaunch::engine
