// The table of known settings keys and the warnings about settings texts: unknown keys with the
// nearest known one, keys read from the other source, skipped lines; and the README's table.
#include "config/host_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/e_debug.h"
#include "config/e_ini.h"
#include "config_fixture.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Source = HostSettings::Source;

class HostSettingsTest : public test::ConfigTest {};

TEST_F(HostSettingsTest, KeyFaultsNameTheNearestKnownKey) {
    const std::string unknown = "unknown key '";
    const std::string own = "' (the game may read keys of its own)";
    // Keys are compared exactly, so a trailing blank, a leading tab or other letter case makes a
    // key unknown. The suggestion tolerates small slips: "manfest_ky" lacks two letters of a long
    // name and "fsp" swaps two of a short one. A known key can still be a fault when it comes from
    // a source it is not read from, as "local" does from the host.
    const struct {
        std::string key;
        Source source;
        std::optional<std::string> fault;
    } rows[] = {
        {"manifest_key", Source::host, std::nullopt},
        {"max_texture_pixels", Source::host, std::nullopt},
        {"local", Source::debug_overrides, std::nullopt},
        {"manifest_key ", Source::host,
         unknown + "manifest_key " + own + "; did you mean 'manifest_key'?"},
        {"\tsd_api", Source::host, unknown + "\tsd_api" + own + "; did you mean 'sd_api'?"},
        {"CDNA", Source::host, unknown + "CDNA" + own + "; did you mean 'cdnA'?"},
        {"manfest_ky", Source::debug_overrides,
         unknown + "manfest_ky" + own + "; did you mean 'manifest_key'?"},
        {"fsp", Source::debug_overrides, unknown + "fsp" + own + "; did you mean 'fps'?"},
        // Short names are a letter apart already: "foo" is not taken for "fps".
        {"foo", Source::host, unknown + "foo" + own},
        {"guild_banner_url", Source::host, unknown + "guild_banner_url" + own},
        {"local", Source::host,
         "'local' is read from the debug override file (_user/__debug.ini) only"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(HostSettings::key_fault(row.key, row.source), row.fault);
    }
}

TEST_F(HostSettingsTest, TheReportNamesTheFileAndLineOfEachFault) {
    std::vector<std::string> warnings;
    // The report writes into warnings while the text is parsed, so the vector has to live as long
    // as the report. The path is only a label for the messages; no such file is opened.
    Ufile::PropertyReport report = HostSettings::report_to(warnings, "/etc/game.ini", Source::host);
    std::map<std::string, std::string> settings;
    Ufile::parse_properties(
        "# the content server\n"
        "sd_api=http://a/\n"
        "manifest_key = KEY\n"
        "\n"
        "cdn http://c/\n"
        "guild=1\n",
        settings, report);
    EXPECT_THAT(warnings,
                ElementsAre("'/etc/game.ini' line 3: unknown key 'manifest_key ' (the game may "
                            "read keys of its own); did you mean 'manifest_key'?",
                            "'/etc/game.ini' line 5: skipped, it has no \"=\": cdn http://c/",
                            "'/etc/game.ini' line 6: unknown key 'guild' (the game may read keys "
                            "of its own)"));
}

TEST_F(HostSettingsTest, TheDebugOverrideFileWarnsAsAnErrorRecordPerFault) {
    // Sets rootUser and makes its folder, which both the file written next and E_debug::init
    // depend on.
    E_ini::_init();
    test::write_file(E_ini::rootUser + "__debug.ini",
                     "# on the test phone\n"
                     "; old\n"
                     "log=3\n"
                     "local=true\n"
                     "manifest_key=\n"
                     "sd_gcid = 7\n");
    E_debug::init();
    // rootUser already ends in a slash, so the expected path has two; the message must match it
    // character by character.
    const std::string file = E_ini::rootUser + "/__debug.ini";
    EXPECT_THAT(errors(),
                ElementsAre("E [settings] '" + file +
                                "' line 5: skipped, its value is empty: manifest_key=",
                            "E [settings] '" + file +
                                "' line 6: unknown key 'sd_gcid ' (the game may read keys of its "
                                "own); did you mean 'sd_gcid'?"));
    // A fault concerns its own line only: the valid lines of the same file still take effect.
    EXPECT_EQ(E_debug::get_int("log", 0), 3);
    EXPECT_EQ(E_debug::get_str("local", ""), "true");
}

TEST_F(HostSettingsTest, GetIntReadsTheSettingWithTheTablesDefault) {
    // No host settings are installed yet, so these are the table's defaults; 16777216 is 4096 *
    // 4096, the picture budget.
    EXPECT_EQ(HostSettings::get_int("retry_cap_ms"), 30000);
    EXPECT_EQ(HostSettings::get_int("max_texture_pixels"), 16777216);
    host({{"max_answer_bytes", "2048"}});
    EXPECT_EQ(HostSettings::get_int("max_answer_bytes"), 2048);
    // A misspelt key throws instead of giving some default, so a wrong name in the calling code
    // shows at its first use.
    EXPECT_THROW(HostSettings::get_int("max_answer_byte"), std::invalid_argument);
    EXPECT_THROW(HostSettings::get_int("sd_api"), std::invalid_argument);  // no number default
}

// A limit of zero or less would switch its guard off: it reads as the default.
TEST_F(HostSettingsTest, GetPositiveIntTakesTheDefaultForZeroOrLess) {
    // 1048576 is the table's default for this key. The 7 shows that a small positive value is kept
    // as it is; only zero and below are replaced.
    for (const auto& [value, expected] :
         std::vector<std::pair<std::string, int32_t>>{{"0", 1048576}, {"-5", 1048576}, {"7", 7}}) {
        host({{"resume_min_bytes", value}});
        EXPECT_EQ(HostSettings::get_positive_int("resume_min_bytes"), expected) << value;
    }
    EXPECT_THROW(HostSettings::get_positive_int("sd_api"), std::invalid_argument);
}

// The README's table of host settings lists exactly the known keys.
TEST_F(HostSettingsTest, TheReadmeListsEveryKnownKey) {
    const std::string readme = test::read_file(DLAUNCH_README);
    // The line breaks on both sides make this match the whole heading line and not a mention of it
    // in running text.
    const size_t at = readme.find("\n## Host settings\n");
    ASSERT_NE(at, std::string::npos);
    // The search starts one character later, or it would find this section's own heading again.
    const size_t end = readme.find("\n## ", at + 1);
    // When no heading follows, end is npos, which as a count makes substr take the rest of the
    // text.
    const std::string section = readme.substr(at, end == std::string::npos ? end : end - at);
    std::set<std::string> documented;
    // Only rows whose first cell opens with a backtick are taken, so a heading row in plain words
    // and the dashes under it are passed over.
    for (size_t line = section.find("\n| `"); line != std::string::npos;
         line = section.find("\n| `", line + 1)) {
        // The pattern is four characters long (line break, bar, blank, backtick), so the key name
        // begins at line + 4 and runs to the next backtick.
        const size_t name = line + 4;
        documented.insert(section.substr(name, section.find('`', name) - name));
    }
    std::set<std::string> known;
    for (const HostSettings::Key& k : HostSettings::known()) known.insert(std::string(k.name));
    // Comparing whole sets catches both directions: a key missing from the README and a documented
    // key that is no longer known.
    EXPECT_EQ(documented, known);
}

}  // namespace
}  // namespace dlaunch
