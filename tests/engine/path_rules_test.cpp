#include "engine/path_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dlaunch {
namespace {

using path_rules::is_content_request_path;
using path_rules::is_package_member;
using path_rules::manifest_name_fault;
using path_rules::stays_in_folder;

const std::string kSlash = "name holds \"/\"";
const std::string kBackslash = "name holds \"\\\"";

std::string unescaped(const std::string& shown) {
    return "name holds " + shown + ", which a download address cannot carry unescaped";
}

// Every text against every rule, so the rows show where the rules agree and where they differ.
TEST(PathRules, EachRuleOnTheSameTexts) {
    struct Row {
        std::string text;
        bool folder;                          // stays_in_folder
        bool package;                         // is_package_member
        std::optional<std::string> manifest;  // manifest_name_fault
        bool request;                         // is_content_request_path
    };
    const Row rows[] = {
        {"a", true, true, std::nullopt, true},
        {"元数据.dll", true, true, std::nullopt, true},
        {"a/b.png", true, true, kSlash, true},
        {"a..b/c", true, true, kSlash, true},
        {"..x", true, true, std::nullopt, true},
        {"...", true, true, std::nullopt, true},
        {".hidden", true, true, std::nullopt, true},
        // The empty text names the folder, or the server's root; it is no member or entry.
        {"", true, false, "name is empty", true},
        // "." steps: harmless inside a folder; the rules that want one spelling per file refuse.
        {".", true, false, "name is \".\"", false},
        {"./a", true, false, kSlash, false},
        {"a/.", true, false, kSlash, false},
        // ".." steps leave, or might: every rule refuses them, even one that comes back.
        {"..", false, false, "name is \"..\"", false},
        {"../x", false, false, kSlash, false},
        {"a/..", false, false, kSlash, false},
        {"a/../..", false, false, kSlash, false},
        {"a/../b", false, false, kSlash, false},
        // Absolute paths; a request path always starts at the root, its empty steps skipped.
        {"/etc/passwd", false, false, kSlash, true},
        {"/", false, false, kSlash, true},
        {"//a", false, false, kSlash, true},
        // Empty steps.
        {"a//b", true, false, kSlash, true},
        {"a/", true, false, kSlash, true},
        // Backslashes: a separator for a folder's paths, refused by the others.
        {"\\x", false, false, kBackslash, false},
        {"a\\b", true, false, kBackslash, false},
        {"..\\x", false, false, kBackslash, false},
        {"a\\..\\..\\x", false, false, kBackslash, false},
        // NUL: the system calls would see a shorter path than the one checked.
        {std::string("a\0b", 3), false, false, "name holds the control character 0x00", false},
        {std::string("..\0x", 4), false, false, "name holds the control character 0x00", false},
        {std::string("a/..\0", 5), false, false, kSlash, false},
        // Other control characters.
        {"a\tb", true, true, "name holds the control character 0x09", false},
        {"a\x1f", true, true, "name holds the control character 0x1F", false},
        {"a\x7f", true, true, "name holds the control character 0x7F", false},
        // Nothing is percent-decoded (the server decodes a request before its rule sees it).
        {"%2e%2e", true, true, unescaped("\"%\""), true},
        {"%2e%2e/x", true, true, kSlash, true},
        {"a%2fb", true, true, unescaped("\"%\""), true},
        // Drive letters are names on POSIX.
        {"C:", true, true, std::nullopt, true},
        {"C:/x", true, true, kSlash, true},
        {"C:\\x", true, false, kBackslash, false},
        // What a download address cannot carry unescaped.
        {"a b", true, true, unescaped("a space"), true},
        {"a?b", true, true, unescaped("\"?\""), true},
        {"a#b", true, true, unescaped("\"#\""), true},
        {"100%.dll", true, true, unescaped("\"%\""), true},
        {"a b?", true, true, unescaped("a space"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.text));
        EXPECT_EQ(stays_in_folder(row.text), row.folder);
        EXPECT_EQ(is_package_member(row.text), row.package);
        EXPECT_EQ(manifest_name_fault(row.text), row.manifest);
        EXPECT_EQ(is_content_request_path(row.text), row.request);
    }
}

// Request paths as the content server's lookup gets them from a request line, decoded.
TEST(PathRules, RequestPathsOfTheContentServer) {
    const struct {
        const char* path;
        bool allowed;
    } rows[] = {
        {"/android/_versionh", true}, {"/android/Assembly-CSharp.so_0123", true},
        {"//android//a.bin", true},   {"/android/a.bin/", true},
        {"/../outside.txt", false},   {"/android/../../outside.txt", false},
        {"/android/./a.bin", false},  {"/android/..", false},
        {"/..\\outside.txt", false},  {"/a\rb", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_content_request_path(row.path), row.allowed);
    }
}

}  // namespace
}  // namespace dlaunch
