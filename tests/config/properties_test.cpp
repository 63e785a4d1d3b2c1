/*
 * Checks how lines of key=value text become a map, and how the debug overrides are built on that
 * map. Literal text goes straight to Ufile::parse_properties through the fixture's parse(), while
 * files written into the test's own folder are read by Ufile::readProperties, or by E_debug::init,
 * which finds its file through E_ini::rootUser. The expected maps fix the format: the first "="
 * splits a line, spaces are kept, and a later line replaces an earlier one with the same key.
 * E_debug::_d is static, so the order of calls around init matters in the last tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "config/e_debug.h"
#include "config/e_ini.h"
#include "engine/files.h"
#include "io/ufile.h"
#include "runtime/e_api.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;
using Map = std::map<std::string, std::string>;

class PropertiesTest : public test::TestEnv {
  protected:
    static Map parse(const std::string& text) {
        Map m;
        Ufile::parse_properties(text, m);
        return m;
    }
};

// " log=3" starts with a space and counts as a comment, so log goes from 2 to 1 by the two later
// lines. The lines without a key or a value leave no entry, and "b=c=d" splits at its first "="
// only.
TEST_F(PropertiesTest, TheEightLineExample) {
    test::write_file(path("p.ini"),
                     "# a comment\n"
                     " log=3\n"
                     "log=2\n"
                     "fps=30\n"
                     "=no key\n"
                     "a=\n"
                     "b=c=d\n"
                     "log=1\n");
    EXPECT_EQ(Ufile::readProperties(path("p.ini")),
              (Map{{"log", "1"}, {"fps", "30"}, {"b", "c=d"}}));
}

// The space before "=" stays in the key, so a lookup of "log" finds nothing and returns its
// default, 5.
TEST_F(PropertiesTest, NothingIsTrimmed) {
    const Map m = parse("log = 3\n");
    EXPECT_EQ(m, (Map{{"log ", " 3"}}));
    EXPECT_EQ(E_api::get_int("log", 5, m), 5);
}

TEST_F(PropertiesTest, LineEndsAndByteOrderMark) {
    // The literals with a byte order mark are split in two because a hex escape takes every hex
    // digit after it: the "a" or "b" that follows would be read as part of the last byte.
    const struct {
        const char* name;
        std::string text;
        Map expected;
    } rows[] = {
        {"LF", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"CRLF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"CR", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"mixed, with empty lines", "a=1\r\n\r\r\n\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"BOM",
         "\xEF\xBB\xBF"
         "a=1\nb=2",
         {{"a", "1"}, {"b", "2"}}},
        {"BOM only at the start",
         "a=1\n\xEF\xBB\xBF"
         "b=2",
         {{"a", "1"},
          {"\xEF\xBB\xBF"
           "b",
           "2"}}},
        {"UTF-8 text", "err_str_net=网络错误，请重试\n", {{"err_str_net", "网络错误，请重试"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse(row.text), row.expected);
    }
}

// The six are space, "#", "/", ":", ";" and "@". A tab is an ordinary first character and stays in
// the key.
TEST_F(PropertiesTest, SixCommentCharactersButNotTab) {
    EXPECT_EQ(parse(" k=v\n#k=v\n/k=v\n:k=v\n;k=v\n@k=v\n\tk=v\nk=v\n"),
              (Map{{"\tk", "v"}, {"k", "v"}}));
}

TEST_F(PropertiesTest, ReportsEveryLineButBlanksAndComments) {
    struct Seen {
        size_t number;
        std::string key;
        std::string skipped;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    // A null skipped means the line was accepted; it is stored as "" because a std::string can't
    // be built from null.
    const Ufile::PropertyReport report = [&seen](const Ufile::PropertyLine& l) {
        seen.push_back({l.number, std::string(l.key), l.skipped ? l.skipped : ""});
    };
    Map m;
    Ufile::parse_properties(
        "# comment\r\n"
        "\n"
        "   \t\n"
        "  ; indented comment\n"
        "log=1\r"
        " fps=30\n"
        "sd_api http://a/\n"
        "=3\n"
        "cdn=\n"
        "\t#x=1\n"
        "manifest_key = K",
        m, report);
    EXPECT_EQ(m, (Map{{"log", "1"}, {"\t#x", "1"}, {"manifest_key ", " K"}}));
    const std::vector<Seen> expected = {
        {5, "log", ""},
        {6, "", "an indented line is taken for a comment"},
        {7, "", "it has no \"=\""},
        {8, "", "it has no key before \"=\""},
        {9, "", "its value is empty"},
        {10, "\t#x", ""},
        {11, "manifest_key ", ""},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].number, expected[i].number);
        EXPECT_EQ(seen[i].key, expected[i].key);
        EXPECT_EQ(seen[i].skipped, expected[i].skipped);
    }
}

TEST_F(PropertiesTest, AGivenMapKeepsItsEntriesUnlessReplaced) {
    test::write_file(path("p.ini"), "log=3\nfps=60\n");
    Map ret{{"log", "1"}, {"local", "true"}};
    const Map expected{{"log", "3"}, {"fps", "60"}, {"local", "true"}};
    EXPECT_EQ(Ufile::readProperties(path("p.ini"), &ret), expected);
    EXPECT_EQ(ret, expected);

    // A missing file is no error: the given map stays as it was, and without one the result is
    // empty.
    EXPECT_EQ(Ufile::readProperties(path("missing.ini"), &ret), expected);
    EXPECT_EQ(Ufile::readProperties(path("missing.ini")), Map{});
}

TEST_F(PropertiesTest, DebugOverridesBeforeAndAfterInit) {
    // Before init there is no dictionary, so lookups give their defaults and set_str reports
    // false.
    EXPECT_EQ(E_debug::get_int("log", 5), 5);
    EXPECT_EQ(E_debug::get_str("cdn", "def"), "def");
    EXPECT_FALSE(E_debug::set_str("local", "true"));
    EXPECT_EQ(E_debug::_d, nullptr);

    E_ini::rootUser = dir() + "_user/";
    E_debug::init();  // no file yet: an empty dictionary
    ASSERT_NE(E_debug::_d, nullptr);
    EXPECT_TRUE(E_debug::_d->empty());
    EXPECT_TRUE(E_debug::set_str("local", "true"));

    test::write_file(path("_user/__debug.ini"), "log=3\nfps=30\nsd_gcid=12\n");
    // A second init reads the file into the dictionary that is already there, which is why the
    // "local" set above survives.
    E_debug::init();
    EXPECT_EQ(E_debug::get_int("log", 5), 3);
    EXPECT_EQ(E_debug::get_int("sd_gcid", 0), 12);
    EXPECT_EQ(E_debug::get_str("local", "false"), "true");  // kept from before
    EXPECT_EQ(E_debug::get_str("cdn", "def"), "def");
}

// Every file exists; none can be read.
class UnreadableFiles : public engine::RealFileBackend {
  public:
    std::vector<uint8_t> read(const std::string& p) override {
        throw engine::FileError("read", p, EACCES);
    }
};

TEST_F(PropertiesTest, AnUnreadableDebugFileReachesTheCaller) {
    E_ini::rootUser = dir() + "_user/";
    test::write_file(path("_user/__debug.ini"), "log=3\n");
    // The swap comes after write_file, so that the file really exists and the failure can only
    // come from reading it.
    engine::set_files(std::make_shared<UnreadableFiles>());
    try {
        E_debug::init();
        // Without this the test would pass when nothing is thrown, since the only expectation sits
        // in the catch block.
        ADD_FAILURE() << "init went through";
    } catch (const engine::FileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("__debug.ini"));
    }
}

}  // namespace
}  // namespace dlaunch
