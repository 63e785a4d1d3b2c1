// What the memory backend has beyond the file contract (file_backend_test.cpp): its disk's
// capacity, lexical paths and renamed folders.
#include "engine/testing/memory_file_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dlaunch::engine {
namespace {

using ::testing::HasSubstr;

// This is a view and not a copy: the text must outlive its use. The calls below pass string
// literals, which live as long as the program.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

// Only a FileError becomes text; any other exception leaves the function and fails the test. When
// nothing is thrown, "no error" matches none of the expected messages.
std::string error_of(const std::function<void()>& op) {
    try {
        op();
    } catch (const FileError& e) {
        return e.what();
    }
    return "no error";
}

TEST(MemoryFileBackend, AWriteThatDoesNotFitWritesWhatFitsAndFailsAsAFullDisk) {
    // The disk holds 10 bytes. The folder costs nothing and "/d/a" takes 6, which leaves 4 of the
    // 6 bytes appended next: "abcd" stays in the file although the call fails.
    MemoryFileBackend fs(10);
    fs.create_dirs("/d");
    fs.write("/d/a", bytes_of("123456"));
    EXPECT_EQ(fs.free_space("/d"), 4u);
    EXPECT_EQ(error_of([&] { fs.append("/d/b", bytes_of("abcdef")); }),
              "Failed to write '/d/b': No space left on device");
    EXPECT_EQ(text_of(fs.read("/d/b")), "abcd");
    EXPECT_EQ(fs.free_space("/d"), 0u);

    // Truncating frees the old bytes first; removing gives them back.
    fs.write("/d/a", bytes_of("12"));
    // The disk was full, so the write succeeds because the 6 old bytes are released first: 2 new
    // ones plus the 4 of "/d/b" make 6.
    EXPECT_EQ(fs.used(), 6u);
    fs.remove_file("/d/b");
    fs.remove_tree("/d");
    EXPECT_EQ(fs.used(), 0u);
    fs.set_capacity(100);
    fs.create_dirs("/d");
    EXPECT_EQ(fs.free_space("/"), 100u);
}

TEST(MemoryFileBackend, PathsAreReadLexicallyFromTheRoot) {
    MemoryFileBackend fs;
    // A missing leading slash, a doubled slash and a "." change nothing: this creates /a/b/c.
    fs.create_dirs("a//b/./c/");
    fs.write("/a/b/c/../f.txt", bytes_of("f"));
    EXPECT_TRUE(fs.is_file("a/b/f.txt"));
    EXPECT_TRUE(fs.is_dir("/a/b/c"));
    // A trailing slash asks for a folder, so the path does not match the file.
    EXPECT_FALSE(fs.is_file("/a/b/f.txt/"));
    EXPECT_THAT(error_of([&] { fs.write("/a/b/f.txt/x", bytes_of("x")); }),
                HasSubstr("Not a directory"));
    EXPECT_THAT(error_of([&] { fs.read("/a/b"); }), HasSubstr("Is a directory"));
    // An empty path is an error and is not taken for the root.
    EXPECT_THAT(error_of([&] { fs.write("", bytes_of("x")); }),
                HasSubstr("No such file or directory"));
}

TEST(MemoryFileBackend, AFolderMovesWithEverythingInItAndReplacesOnlyAnEmptyFolder) {
    MemoryFileBackend fs;
    fs.create_dirs("/a/sub");
    fs.write("/a/sub/x", bytes_of("x"));
    fs.write("/a/y", bytes_of("y"));
    fs.create_dirs("/full/z");
    fs.create_dirs("/empty");

    // The three refused renames must leave the tree untouched, since the one that follows moves
    // the same files.
    EXPECT_THAT(error_of([&] { fs.rename("/a", "/full"); }), HasSubstr("Directory not empty"));
    EXPECT_THAT(error_of([&] { fs.rename("/a", "/a/sub/in"); }), HasSubstr("Invalid argument"));
    EXPECT_THAT(error_of([&] { fs.rename("/a/y", "/empty"); }), HasSubstr("Is a directory"));
    fs.rename("/a", "/empty");
    EXPECT_FALSE(fs.is_dir("/a"));
    EXPECT_EQ(text_of(fs.read("/empty/sub/x")), "x");
    EXPECT_EQ(text_of(fs.read("/empty/y")), "y");
    const std::vector<DirEntry> top = fs.list("/");
    ASSERT_EQ(top.size(), 2u);
    // "/full" was created before "/empty", so the expected order is by name and not by creation.
    EXPECT_EQ(top[0].name, "empty");
    EXPECT_EQ(top[1].name, "full");
}

}  // namespace
}  // namespace dlaunch::engine
