/*
 * Checks the E_ini functions that take values from outside: a new content address, picture names,
 * files to delete and the members of the remote answer. The common rule is that a refused or
 * missing value leaves the old one untouched, so the tests put a known value in place before each
 * call and look at it afterwards. The answer is set directly as JSON in E_ini, without a request,
 * and the info lines show why a read failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/e_ini.h"
#include "config_fixture.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Opt = std::optional<std::string>;

class ValuesTest : public test::ConfigTest {
  protected:
    // Replaces the whole answer, so members of an earlier one are gone.
    static void answer(nlohmann::json data) {
        E_ini::sd_api_extend_data_json = std::make_shared<nlohmann::json>(std::move(data));
    }
};

TEST_F(ValuesTest, SetCdnUpAddsTheSlashAndThePlatformFolder) {
    const struct {
        Opt url;
        bool ok;
        Opt cdn, cdn_pf;
    } rows[] = {
        {"http://c/v1", true, "http://c/v1/", "http://c/v1/android/"},
        {"http://c/v1/", true, "http://c/v1/", "http://c/v1/android/"},
        {"", false, "http://old/", "http://old/android/"},
        {std::nullopt, false, "http://old/", "http://old/android/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url.value_or("(absent)"));
        // Both fields start from known old values, so a refused address can be told from an
        // accepted one; the two must change together or not at all.
        E_ini::cdn = "http://old/";
        E_ini::cdn_pf = "http://old/android/";
        EXPECT_EQ(E_ini::set_cdn_up(row.url), row.ok);
        EXPECT_EQ(E_ini::cdn, row.cdn);
        EXPECT_EQ(E_ini::cdn_pf, row.cdn_pf);
    }
    EXPECT_THAT(infos(), IsEmpty());  // level 0
    E_ini::log = 1;
    E_ini::set_cdn_up("http://c");
    EXPECT_THAT(infos(), ElementsAre(" 设置cdn： http://c/ pf= android"));
}

TEST_F(ValuesTest, SetDictPrefixesBareNamesAndRefusesEscapes) {
    // A bare name is placed in "_ads/", while a name with a folder or a full address is kept. ".."
    // is refused only as a whole path part, with either kind of slash: "a/.." is refused, but
    // "..png" and "a..b/c.png" merely contain two dots and pass.
    const struct {
        Opt value;
        Opt stored;  // absent: refused
    } rows[] = {
        {"logo2.png", "_ads/logo2.png"},
        {"pic/logo2.png", "pic/logo2.png"},
        {"http://cdn/x.png", "http://cdn/x.png"},
        {"..png", "_ads/..png"},
        {"a..b/c.png", "a..b/c.png"},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\x.png", std::nullopt},
        {"..", std::nullopt},
        {"../x.png", std::nullopt},
        {"a/../../x.png", std::nullopt},
        {"a/..", std::nullopt},
        {"..\\x.png", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(absent)"));
        // Put back for each row, so a refused value must show the old picture and not that of the
        // row before.
        E_ini::img_dict["splash"] = "splash.png";
        EXPECT_EQ(E_ini::set_dict("splash", row.value), row.stored.has_value());
        EXPECT_EQ(E_ini::img_dict["splash"], row.stored.value_or("splash.png"));
    }
    // The rows only rewrite an existing entry, so the number of pictures must not grow.
    EXPECT_EQ(E_ini::img_dict.size(), 4u);
}

TEST_F(ValuesTest, DelFileIsRelativeToTheBaseAndQuietWhenMissing) {
    // delFile resolves names against the base, which _init sets; _init also makes the "_ads"
    // folder written to next.
    E_ini::_init();
    test::write_file(E_ini::rootAds + "old.png", "png");
    E_ini::delFile("_ads/old.png");
    EXPECT_FALSE(test::file_exists(E_ini::rootAds + "old.png"));
    // Deleting the same file again covers the missing case.
    EXPECT_NO_THROW(E_ini::delFile("_ads/old.png"));
}

TEST_F(ValuesTest, DelFileRefusesPathsThatLeaveTheBase) {
    E_ini::_init();
    // The base is the "app" folder inside the test folder, so this file lies just outside it.
    // "../victim" climbs out in one step; "_ads/../../victim" first returns to the base and then
    // leaves it.
    test::write_file(path("victim"), "keep me");
    const std::string victim_abs = path("victim");
    for (const std::string& p : {std::string("../victim"), std::string("_ads/../../victim"),
                                 std::string("..\\victim"), victim_abs}) {
        SCOPED_TRACE(p);
        // Each path must give exactly one error, so the lines of the previous path are dropped.
        console_->lines.clear();
        E_ini::delFile(p);
        EXPECT_EQ(test::read_file(path("victim")), "keep me");
        EXPECT_THAT(errors(), ElementsAre("E [env] delFile refused a path that leaves the storage "
                                          "base: " +
                                          p));
    }
}

TEST_F(ValuesTest, ExtendUrl) {
    E_ini::sd_api = "http://api.example/";
    EXPECT_EQ(E_ini::get_extend_url(), "http://api.example/sd/extend?gcid=0&v=v1.2.0&pf=android");
    // Without an API address the result is only the relative part, not an error. The negative id
    // shows that the number is written with its sign.
    E_ini::sd_api.reset();
    E_ini::sd_gcid = -3;
    EXPECT_EQ(E_ini::get_extend_url(), "sd/extend?gcid=-3&v=v1.2.0&pf=android");
}

TEST_F(ValuesTest, ExtendReadersTakeTheMembersText) {
    std::string s = "keep";
    EXPECT_FALSE(E_ini::get_extend_str("rpath_new", s));  // no answer yet
    // An array is valid JSON but has no named members; it must be reported as a failure, not read.
    answer(nlohmann::json::array());
    EXPECT_FALSE(E_ini::get_extend_str("rpath_new", s));
    EXPECT_EQ(s, "keep");

    // Numbers and booleans are read as their JSON text, so 1 gives "1" and true gives "true". A
    // null member counts as not found, while a blank text is found and returned as it is.
    answer({{"rpath_new", "http://c/"},
            {"verify", 1},
            {"flag", true},
            {"nul", nullptr},
            {"blank", " \t"}});
    const struct {
        const char* key;
        Opt text;  // absent: not found
    } rows[] = {
        {"rpath_new", "http://c/"}, {"verify", "1"},       {"flag", "true"},
        {"blank", " \t"},           {"nul", std::nullopt}, {"missing", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        std::string ret = "keep";
        EXPECT_EQ(E_ini::get_extend_str(row.key, ret), row.text.has_value());
        EXPECT_EQ(ret, row.text.value_or("keep"));
    }
    // Only failed reads leave a line, in call order: two from before the object was set, then
    // "nul" and "missing".
    EXPECT_THAT(
        infos(),
        ElementsAre(" rpath_new no remote answer", " rpath_new the remote answer is not an object",
                    " nul the member is null", " missing no such member in the remote answer"));
}

TEST_F(ValuesTest, SetExtendStrAndGetExtendInt) {
    answer({{"sd_ord", "http://ord/"},
            {"blank", " \t"},
            {"n", " 12 "},
            {"num", 7},
            {"bad", "12x"},
            {"f", 1.5}});
    // set_extend_str changes its target only for a found, non-blank text, so the target should
    // already hold the fallback.
    Opt save = "http://api/";
    E_ini::set_extend_str("blank", save);
    EXPECT_EQ(save, "http://api/");
    EXPECT_THAT(infos(), IsEmpty());  // a blank value is no failure
    E_ini::set_extend_str("missing", save);
    EXPECT_EQ(save, "http://api/");
    E_ini::set_extend_str("sd_ord", save);
    EXPECT_EQ(save, "http://ord/");

    // The same variable goes through all the reads: after "num" it holds 7, and the three failing
    // reads must leave it there.
    int32_t n = -1;
    EXPECT_TRUE(E_ini::get_extend_int("n", n));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(E_ini::get_extend_int("num", n));
    EXPECT_EQ(n, 7);
    // The whole text has to be an integer apart from white space around it: " 12 " gives 12, but
    // "12x" is refused and not cut to 12, and 1.5 is not rounded.
    EXPECT_FALSE(E_ini::get_extend_int("bad", n));
    EXPECT_FALSE(E_ini::get_extend_int("f", n));
    EXPECT_FALSE(E_ini::get_extend_int("gone", n));
    EXPECT_EQ(n, 7);
    EXPECT_THAT(infos(), ElementsAre(" missing no such member in the remote answer",
                                     " bad std::invalid_argument: not a decimal integer",
                                     " f std::invalid_argument: not a decimal integer",
                                     " gone no such member in the remote answer"));
}

}  // namespace
}  // namespace dlaunch
