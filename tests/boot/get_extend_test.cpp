// The remote environment query of the launch component: the address, the answer handler, the
// retries and the hand-over to the loader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_env.h"
#include "config/e_ini.h"
#include "support/hostile_inputs.h"

namespace dlaunch {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds two views of what the content server has seen: the environment queries, and whether the
// loader has begun.
class GetExtendTest : public test::BootEnv {
  protected:
    std::vector<test::ContentServer::Seen> queries() const { return server_.of(extend_path()); }
    // The loader shows itself by its first fetch, the `_versionh` address with a `_t` parameter.
    // The content root is not compared, because the remote answer may change it.
    bool loader_started() const {
        for (const auto& s : server_.seen)
            if (s.url.find("/_versionh?_t") != std::string::npos) return true;
        return false;
    }
};

TEST_F(GetExtendTest, TheQueryAddressCarriesTheBuildAndTheClock) {
    // Holding the answer keeps the query open, so the checks below see the state while it is under
    // way: one request counted and `execState` at 1.
    server_.routes[extend_path()].hold = true;
    boot();
    ASSERT_TRUE(run_until([&] { return http_->count() > 0; }, 3));
    EXPECT_EQ(http_->at(0).url, "http://api.test/sd/extend?gcid=0&v=v1.2.0&pf=android&__v=" +
                                    std::to_string(E_api::timeStart));
    EXPECT_EQ(launch->_reqtime, 1);
    EXPECT_EQ(launch->execState, 1);
}

// One answer per test: what the handler makes of the members of "data".
struct AnswerRow {
    const char* name;
    const char* data;
    std::string cdn_pf;  // after env_complete
    bool verify;
    std::map<std::string, std::string> pictures;  // img_dict entries expected
};

// GoogleTest finds this overload by the argument's type and prints the row's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const AnswerRow& r, std::ostream* os) {
    *os << r.name;
}

class AnswerTest : public GetExtendTest, public ::testing::WithParamInterface<AnswerRow> {};

// Runs a whole boot for one answer. The route is filled before `boot()`, since the query goes out
// during the boot, and the loader's first fetch marks the moment when the answer has been applied.
TEST_P(AnswerTest, AppliesTheDataAndStartsTheLoader) {
    const AnswerRow& row = GetParam();
    settings_["log"] = "3";
    server_.routes[extend_path()].body = std::string(R"({"code":0,"data":)") + row.data + "}";
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 10));
    EXPECT_EQ(launch->execState, 999);
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(E_ini::cdn_pf, row.cdn_pf);
    EXPECT_EQ(E_ini::verify, row.verify);
    // Only the listed entries are compared, so a row with an empty map says nothing about
    // pictures.
    for (const auto& [k, v] : row.pictures) EXPECT_EQ(E_ini::img_dict[k], v) << k;
    ASSERT_NE(E_ini::sd_api_extend_data_json, nullptr);
    // The parsed form holds just the `data` object, while the text form keeps the whole answer,
    // including `code`.
    EXPECT_EQ(*E_ini::sd_api_extend_data_json, nlohmann::json::parse(row.data));
    EXPECT_THAT(*E_ini::sd_api_extend_data, HasSubstr(R"("code":0)"));
    // The loader fetches from the content root this answer chose.
    EXPECT_EQ(server_.of(versionh_path()).size() + server_.of("abc/android/_versionh").size(), 1u);
    EXPECT_THAT(lines(engine::LogKind::info),
                Contains(std::string(" ") + (row.verify ? "True" : "False") + " " +
                         *E_ini::sd_api_extend_data));
}

// The content root that stays in force when the answer brings no usable `rpath_new`.
const std::string kHostCdnPf = "http://cdn.test/android/";

// An `rpath_new` of two characters is ignored, while "abc" becomes "abc/android/". `verify` is
// true for 1 as text and as a number. In the pictures row, "logo2.png" becomes "_ads/logo2.png"
// and "pics/s.png" stays as it is, stored under `splash`. An empty name and one that climbs out
// with ".." keep the defaults.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnswerTest,
    ::testing::Values(
        AnswerRow{
            "empty", "{}", kHostCdnPf, false, {{"splash", "splash.png"}, {"img_logo", "logo.png"}}},
        AnswerRow{"rpath_of_two", R"({"rpath_new":"ab"})", kHostCdnPf, false, {}},
        AnswerRow{"rpath_of_three", R"({"rpath_new":"abc"})", "abc/android/", false, {}},
        AnswerRow{"verify_text_1", R"({"verify":"1"})", kHostCdnPf, true, {}},
        AnswerRow{"verify_number_1", R"({"verify":1})", kHostCdnPf, true, {}},
        AnswerRow{"verify_0", R"({"verify":"0"})", kHostCdnPf, false, {}},
        AnswerRow{"pictures",
                  R"({"img_logo":"logo2.png","img_splash":"pics/s.png","img_login":"",)"
                  R"("img_load":"../up.png"})",
                  kHostCdnPf,
                  false,
                  {{"img_logo", "_ads/logo2.png"},
                   {"splash", "pics/s.png"},
                   {"img_login", "login.png"},
                   {"img_load", "load.png"}}}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return info.param.name; });

TEST_F(GetExtendTest, AnEmptyDataObjectGoesOnWithARecordPerMissingMember) {
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 10));
    // Each of the eight members must be reported exactly once, so a second read that logs again
    // would fail here.
    for (const char* key : {"rpath_new", "img_splash", "img_logo", "img_login", "img_load",
                            "verify", "sd_ord", "sd_data"})
        EXPECT_EQ(count_lines(engine::LogKind::info,
                              std::string(" ") + key + " no such member in the remote answer"),
                  1u)
            << key;
}

TEST_F(GetExtendTest, ProgressEventsAndCallsWhileUnderWayChangeNothing) {
    server_.routes[extend_path()].hold = true;
    boot();
    frame();
    ASSERT_EQ(http_->running().size(), 1u);
    engine::FakeHttpRequest& q = http_->at(0);
    q.announce(100);
    // Delivers only the first half of the body. Together with the rest passed to `succeed` below
    // it reads {"data":{}}, so the parts have to be joined before parsing.
    q.deliver(R"({"data")");
    frame();
    frame();
    EXPECT_EQ(launch->execState, 1);
    // A call while the query is open must not send a second request or raise the count, and the
    // same holds once `execState` is 999.
    launch->get_extend();
    frame();
    EXPECT_EQ(http_->count(), 1u);
    EXPECT_EQ(launch->_reqtime, 1);

    q.succeed(":{}}");
    ASSERT_TRUE(run_until([&] { return launch->execState == 999; }, 5));
    launch->get_extend();  // after success: nothing either
    frame();
    EXPECT_EQ(launch->_reqtime, 1);
    EXPECT_EQ(queries().size(), 1u);
}

TEST_F(GetExtendTest, ServiceDownQueriesASecondApartThreeTimesThenBacksOff) {
    settings_["log"] = "3";
    server_.routes.erase(extend_path());  // every query: 404
    // The real jitter makes the waits vary, which is why the gaps below are checked against bands
    // and not exact values.
    Backoff::set_uniform(nullptr);        // the real jitter
    boot();
    // Each time the window shows a new tip: the tip, the count then, and when.
    struct Shown {
        std::string tip;
        int32_t reqtime;
        int64_t at;
    };
    std::vector<Shown> shown;
    ASSERT_TRUE(run_until(
        [&] {
            // The condition also records: whenever the window carries a tip not seen before, it
            // stores the tip, the request count and the time.
            if (window_shown() && (shown.empty() || shown.back().tip != tip()))
                shown.push_back({tip(), launch->_reqtime, clock_->local_ms()});
            // A count of 11 means that ten queries have failed, enough to see the waits reach
            // their cap.
            return launch->_reqtime == 11;
        },
        6000));
    ASSERT_GE(shown.size(), 3u);
    // Even the first failure is held back: nothing is shown during the first 3000 ms.
    EXPECT_GE(shown[0].at - E_api::timeStart, 3000);
    for (const Shown& s : shown) EXPECT_EQ(s.tip, "net error,retry：" + std::to_string(s.reqtime));
    const auto q = queries();
    ASSERT_GE(q.size(), 10u);
    // After the first three failures 1 s, then 2, 4, 8, 16 s and the 30 s cap, each within its
    // jitter band of 0.8x to 1.2x (plus the frame that notices it).
    for (size_t i = 1; i < q.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t gap = q[i].at - q[i - 1].at;
        // Gaps 1 to 3 never fall below a full second, so jitter may not shorten them; 99 ms above
        // that are left for the frames.
        if (i <= 3) {
            EXPECT_GE(gap, 1000);
            EXPECT_LE(gap, 1000 + 3 * 33);
        } else {
            // For i = 4 the shift gives 2000, so the gap must lie between 1600 and 2400 ms plus
            // the 99 ms. For i = 8 it gives 32000, which the cap cuts to 30000.
            const int64_t plain = std::min<int64_t>(30000, int64_t{1000} << (i - 3));
            EXPECT_GE(gap, plain * 8 / 10);
            EXPECT_LE(gap, plain * 12 / 10 + 3 * 33);
        }
    }
    EXPECT_TRUE(wait_button_shown());
    EXPECT_EQ(launch->err_txt_content->text, launch->err_str_net);
    EXPECT_FALSE(loader_started());

    // Only the tenth query is logged, and the error records tell the tenth apart.
    const std::string tenth = q[9].url;
    EXPECT_EQ(count_lines(engine::LogKind::info, "[req]"), 1u);
    EXPECT_THAT(lines(engine::LogKind::info), Contains(" 10 [req] " + tenth));
    EXPECT_THAT(errors(), Contains("E True 404 Not Found 3 load err => " + tenth));
    EXPECT_THAT(errors(), Contains("E False 404 Not Found 3 load err => " + q[0].url));
}

TEST_F(GetExtendTest, AnUnreadableAnswerIsADataErrorAndRetried) {
    // The bodies in `first` are used up one per query, in order; after them the route gives its
    // normal answer, so the fifth query succeeds.
    auto& first = server_.routes[extend_path()].first;
    for (const char* body : {"not json", "[1]", R"({"code":0})", R"("data")"})
        first.push_back({std::string(body)});
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 200));
    EXPECT_EQ(launch->_reqtime, 5);
    EXPECT_EQ(queries().size(), 5u);
    // Four failures over four seconds: the last one was shown.
    EXPECT_EQ(tip(), "data error,retry：4");
    // Only "not json" fails in the parser. The other three are valid JSON of the wrong shape and
    // are refused with `std::invalid_argument`, and that includes the bare string "data".
    EXPECT_EQ(count_lines(engine::LogKind::info, "nlohmann::json_abi"), 1u);
    EXPECT_EQ(count_lines(engine::LogKind::info, "std::invalid_argument"), 3u);
    // Nothing of the four bad bodies is kept; the stored text is that of the fifth answer.
    EXPECT_EQ(*E_ini::sd_api_extend_data, R"({"data":{}})");
}

// A "data" member that is there but not an object: an answer without members, not a bad one.
class DataNotAnObjectTest : public GetExtendTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(DataNotAnObjectTest, BootsOnAsAnAnswerWithoutMembers) {
    server_.routes[extend_path()].body = std::string(R"({"data":)") + GetParam() + "}";
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 10));
    EXPECT_EQ(queries().size(), 1u);
    // Neither a retry nor the window: unlike an answer without any `data`, this one counts as a
    // success.
    EXPECT_FALSE(window_shown());
    ASSERT_NE(E_ini::sd_api_extend_data_json, nullptr);
    EXPECT_EQ(*E_ini::sd_api_extend_data_json, nlohmann::json::object());
    EXPECT_EQ(E_ini::cdn_pf, kHostCdnPf);
    // Takes the type's name from the JSON library itself, so the expected words are "number",
    // "null" and "array".
    const std::string type = nlohmann::json::parse(GetParam()).type_name();
    EXPECT_EQ(
        count_lines(engine::LogKind::info, "[extend] \"data\" is a " + type + " and not an object"),
        1u);
    EXPECT_EQ(count_lines(engine::LogKind::info, " verify no such member in the remote answer"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DataNotAnObjectTest, ::testing::Values("3", "null", "[]"), [](const auto& info) {
        // Names go by position, so they must follow the order of the values. A fourth value would
        // be called "Array" again, and GoogleTest refuses duplicate names.
        return std::string(info.index == 0 ? "Number" : info.index == 1 ? "Null" : "Array");
    });

// An answer nested 50,000 levels deep once crashed every boot in the text form of the member.
TEST_F(GetExtendTest, ADeepAnswerIsADataErrorAndRetried) {
    auto& first = server_.routes[extend_path()].first;
    // Four deep answers and then the normal one, the same course as with the unreadable answers:
    // five queries, the last of which succeeds.
    for (int i = 0; i < 4; ++i) first.push_back({test::deep_extend_answer(50000)});
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 200));
    EXPECT_EQ(launch->_reqtime, 5);
    EXPECT_EQ(queries().size(), 5u);
    EXPECT_EQ(tip(), "data error,retry：4");
    EXPECT_EQ(count_lines(engine::LogKind::info, "nesting deeper than 64 levels"), 4u);
    EXPECT_EQ(*E_ini::sd_api_extend_data, R"({"data":{}})");
}

TEST_F(GetExtendTest, LocalOverrideBootsOnWithoutTheService) {
    // Written before the boot, so the override is in place when the query fails. The query is
    // still sent once, but its failure no longer stops the boot.
    test::write_file(user_dir() + "__debug.ini", "local=true\n");
    server_.routes[extend_path()].first.push_back({std::nullopt});
    boot();
    ASSERT_TRUE(run_until([&] { return loader_started(); }, 10));
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(launch->execState, 999);
    // Stays null, not an empty object: the records then say "no remote answer" instead of "no such
    // member".
    EXPECT_EQ(E_ini::sd_api_extend_data_json, nullptr);
    EXPECT_EQ(E_ini::cdn_pf, kHostCdnPf);
    EXPECT_EQ(count_lines(engine::LogKind::info, " sd_ord no remote answer"), 1u);
    // Runs on for two seconds, longer than the one-second wait before a first retry, to show that
    // no second query follows.
    run_ms(2000);
    EXPECT_EQ(queries().size(), 1u);
}

}  // namespace
}  // namespace dlaunch
