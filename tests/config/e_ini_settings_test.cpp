/*
 * Checks which source wins when a setting can come from the host application, the debug overrides
 * or a default. The tables install both sources for each row and then read through get_xml_str,
 * get_xml_int or _init_game. The order is not the same for all readers: texts and the channel id
 * prefer the override, other integers prefer a non-zero host value. The last test runs _init_game
 * twice to show its defaults and then a full set of values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/e_ini.h"
#include "config_fixture.h"
#include "engine/texture.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Opt = std::optional<std::string>;

class SettingsTest : public test::ConfigTest {
  protected:
    // Host setting and debug override of key "k"; absent ones are not set.
    void arrange(const Opt& host_value, const Opt& debug_value) {
        // Both sources are installed on each call, even as empty maps, so nothing is left from the
        // previous row. An empty override map is not the same as none loaded, which is checked
        // separately.
        host_value ? host({{"k", *host_value}}) : host({});
        debug_value ? debug({{"k", *debug_value}}) : debug({});
    }
    std::vector<std::string> parse_errors() const {
        return console_->texts(engine::LogKind::error);
    }
};

TEST_F(SettingsTest, TextsOverrideThenHostThenDefault) {
    // An empty text means different things by source: as an override it is a value and wins, from
    // the host it counts as not set and the default is used.
    const struct {
        const char* name;
        Opt host, debug, def, expected;
    } rows[] = {
        {"the override wins", "h", "d", "def", "d"},
        {"an empty override still wins", "h", "", "def", ""},
        {"the host without an override", "h", std::nullopt, "def", "h"},
        {"an empty host text is not set", "", std::nullopt, "def", "def"},
        {"nothing set", std::nullopt, std::nullopt, "def", "def"},
        {"nothing set, no default", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        arrange(row.host, row.debug);
        EXPECT_EQ(E_ini::get_xml_str("k", row.def), row.expected);
    }
    // Before the overrides are loaded, and without any host application.
    host({{"k", "h"}});
    // Now there is no map at all, as before the overrides are loaded; the reader must cope with
    // the null pointer and go on to the host.
    E_debug::_d.reset();
    EXPECT_EQ(E_ini::get_xml_str("k", "def"), "h");
    engine::HostBridge::unregister_class(std::string(engine::host_config_class));
    EXPECT_EQ(E_ini::get_xml_str("k", "def"), "def");
}

TEST_F(SettingsTest, IntegersNonZeroHostThenTextThenDefault) {
    // The host is first read as an integer, and only a 0 leads on to the text lookup, where the
    // override comes first. Host "0" with override "7" gives 7, while host "0" alone is parsed as
    // text and gives 0. With host "5x" and an empty override, the empty text hides the host's, so
    // the default 42 comes back without an error.
    const struct {
        const char* name;
        Opt host, debug;
        int32_t expected;
        bool parse_error;
    } rows[] = {
        {"a non-zero host integer beats the override", "5", "7", 5, false},
        {"a host 0 lets the override through", "0", "7", 7, false},
        {"the override alone", std::nullopt, "7", 7, false},
        {"white space and sign", std::nullopt, " -7 ", -7, false},
        {"a host text that is no integer defers to the override", "x", "8", 8, false},
        {"the host text 0 is a value", "0", std::nullopt, 0, false},
        {"an empty override", "5x", "", 42, false},
        {"nothing set", std::nullopt, std::nullopt, 42, false},
        {"a bad override", std::nullopt, "abc", 42, true},
        {"a bad host text", "abc", std::nullopt, 42, true},
        {"beyond 32 bits", std::nullopt, "99999999999", 42, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The check below looks at all error lines, so those of earlier rows must go first.
        console_->lines.clear();
        arrange(row.host, row.debug);
        EXPECT_EQ(E_ini::get_xml_int("k", 42), row.expected);
        if (row.parse_error)
            EXPECT_THAT(parse_errors(), ElementsAre("参数解析错误,key=k,value=s"));
        else
            EXPECT_THAT(parse_errors(), IsEmpty());
    }
}

TEST_F(SettingsTest, ChannelIdTakesTheOverrideFirst) {
    // Here the order is the reverse of get_xml_int: host 5 with override 9 gives 9. An override
    // that is no integer is passed over and the host's 5 stays.
    const struct {
        const char* name;
        Opt host, debug;
        int32_t expected;
    } rows[] = {
        {"the override beats a non-zero host integer", "5", "9", 9},
        {"the host without an override", "5", std::nullopt, 5},
        {"the override alone", std::nullopt, "9", 9},
        {"a bad override keeps the host's", "5", "x", 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Zeroed so that a number left from the previous row cannot satisfy the check.
        E_ini::sd_gcid = 0;
        row.host ? host({{"sd_gcid", *row.host}}) : host({});
        row.debug ? debug({{"sd_gcid", *row.debug}}) : debug({});
        E_ini::_init_game();
        EXPECT_EQ(E_ini::sd_gcid, row.expected);
    }
}

TEST_F(SettingsTest, TheHostSetsThePixelBudgetOfPictures) {
    // Zero and negative values fall back to 4096 * 4096 = 16777216 pixels. These rows come after
    // "100", so they also show that _init_game sets the budget back rather than leaving the old
    // one.
    const struct {
        Opt host;
        size_t expected;
    } rows[] = {
        {std::nullopt, size_t{4096} * 4096},
        {"100", 100},
        {"0", size_t{4096} * 4096},
        {"-5", size_t{4096} * 4096},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host.value_or("unset"));
        row.host ? host({{"max_texture_pixels", *row.host}}) : host({});
        E_ini::_init_game();
        EXPECT_EQ(engine::Texture::max_pixels(), row.expected);
    }
}

TEST_F(SettingsTest, InitGameReadsEveryHostSetting) {
    // With nothing set, log keeps its current value instead of returning to a fixed default.
    E_ini::log = 1;  // the override that start-up already applied
    E_ini::_init_game();
    EXPECT_EQ(E_ini::log, 1);
    EXPECT_EQ(E_ini::env, 0);
    EXPECT_EQ(E_ini::cdn, std::nullopt);
    EXPECT_EQ(E_ini::sd_version, "v1.2.0");
    EXPECT_EQ(E_ini::sd_api, std::nullopt);
    EXPECT_EQ(E_ini::sd_ord, std::nullopt);
    EXPECT_EQ(E_ini::sd_data, std::nullopt);

    host({{"log", "3"},
          {"env", "2"},
          {"cdn", "http://cdn.example/a/b"},
          {"sd_version", "v2.0.1"},
          {"sd_api", "http://api.example/"},
          {"sd_gcid", "5"}});
    // Only sd_data comes from the overrides, which shows that _init_game consults both sources;
    // being set, it does not take the API address.
    debug({{"sd_data", "http://data.example/"}});
    // The second run overwrites what the first one stored, so _init_game may be repeated when
    // settings change.
    E_ini::_init_game();
    EXPECT_EQ(E_ini::log, 3);
    EXPECT_EQ(E_ini::env, 2);
    EXPECT_EQ(E_ini::cdn, "http://cdn.example/a/b");
    EXPECT_EQ(E_ini::sd_version, "v2.0.1");
    EXPECT_EQ(E_ini::sd_api, "http://api.example/");
    EXPECT_EQ(E_ini::sd_ord, "http://api.example/");  // defaults to the API address
    EXPECT_EQ(E_ini::sd_data, "http://data.example/");
    EXPECT_EQ(E_ini::sd_gcid, 5);
}

}  // namespace
}  // namespace dlaunch
