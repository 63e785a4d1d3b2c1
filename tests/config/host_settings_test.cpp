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
#include "util/alloc_probe.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Source = HostSettings::Source;

class HostSettingsTest : public test::ConfigTest {};

TEST_F(HostSettingsTest, KeyFaultsNameTheNearestKnownKey) {
    const std::string unknown = "unknown key '";
    const std::string own = "' (the game may read keys of its own)";
    const struct {
        std::string key;
        Source source;
        std::optional<std::string> fault;
    } rows[] = {
        {"manifest_key", Source::host, std::nullopt},
        {"max_texture_pixels", Source::host, std::nullopt},
        {"local", Source::debug_overrides, std::nullopt},
        {"manifest_key ", Source::debug_overrides,
         unknown + "manifest_key " + own + "; did you mean 'manifest_key'?"},
        {"\tsd_api", Source::host, unknown + "\tsd_api" + own + "; did you mean 'sd_api'?"},
        {"CDNA", Source::host, unknown + "CDNA" + own + "; did you mean 'cdnA'?"},
        {"manfest_ky", Source::debug_overrides,
         unknown + "manfest_ky" + own + "; did you mean 'manifest_key'?"},
        {"fsp", Source::debug_overrides, unknown + "fsp" + own + "; did you mean 'fps'?"},
        // Short names are a letter apart already: "foo" is not taken for "fps".
        {"foo", Source::host, unknown + "foo" + own},
        {"guild_banner_url", Source::host, unknown + "guild_banner_url" + own},
        // The longest key with three edits, the most a long name is allowed, then four.
        {"xmax_signature_bytes__", Source::host,
         unknown + "xmax_signature_bytes__" + own + "; did you mean 'max_signature_bytes'?"},
        {"xxmax_signature_bytes__", Source::host, unknown + "xxmax_signature_bytes__" + own},
        {"local", Source::host,
         "'local' is read from the debug override file (_user/__debug.ini) only"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto fault = HostSettings::key_fault(row.key, row.source);
        EXPECT_EQ(fault ? std::optional(fault->message) : std::nullopt, row.fault);
        EXPECT_FALSE(fault && fault->stops);
    }
}

// A near miss of a security key in the host's settings stops the start, since read as unknown it
// would leave its guard off; other unknown keys, the game's own among them, warn. The debug
// override file only warns.
TEST_F(HostSettingsTest, NearMissesOfSecurityKeysStopInTheHostsSettingsOnly) {
    const struct {
        std::string key;
        const char* security_key;  // the key it stops for; null: it only warns
    } rows[] = {
        {"manifset_key", "manifest_key"},     // two neighbours swapped
        {"manifest_key ", "manifest_key"},    // a stray space
        {" Manifest_Key\t", "manifest_key"},  // case and white space
        {"MANIFEST_KEY", "manifest_key"},
        {"manifest_ke", "manifest_key"},    // a letter missing
        {"manifest_keys", "manifest_key"},  // a letter more
        {"manifest-key", "manifest_key"},   // a letter changed
        {" MANIFSET_KEY", "manifest_key"},  // a swap after the case and the space
        {"CA_FILE", "ca_file"},
        {"ca_file\r", "ca_file"},
        // Two edits are a different key; so is one edit of a security key under 8 characters.
        {"manifset_kye", nullptr},
        {"ca_fil", nullptr},
        {"ca_flie", nullptr},
        // The game's own keys.
        {"manifest_url", nullptr},
        {"name_id", nullptr},
        {"room", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto host = HostSettings::key_fault(row.key, Source::host);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->stops, row.security_key != nullptr) << host->message;
        const HostSettings::Key* near = HostSettings::near_security_key(row.key);
        EXPECT_EQ(near ? near->name : "", row.security_key ? row.security_key : "");
        const auto debug = HostSettings::key_fault(row.key, Source::debug_overrides);
        ASSERT_TRUE(debug);
        EXPECT_FALSE(debug->stops);
        EXPECT_THAT(debug->message, HasSubstr("unknown key '" + row.key + "'"));
    }
    for (const char* key : {"manifest_key", "ca_file"}) {
        EXPECT_FALSE(HostSettings::key_fault(key, Source::host)) << key;
        EXPECT_FALSE(HostSettings::near_security_key(key)) << key;
    }
    EXPECT_EQ(HostSettings::key_fault("manifset_key", Source::host)->message,
              "'manifset_key' is a near miss of the security key 'manifest_key': taken as unknown "
              "it would leave that guard off, so the start stops (spell it 'manifest_key', or give "
              "a key of the game's own another name)");
}

TEST_F(HostSettingsTest, TheReportNamesTheFileAndLineOfEachFault) {
    std::vector<std::string> warnings;
    Ufile::PropertyReport report = HostSettings::report_to(warnings, "/etc/game.ini", Source::host);
    std::map<std::string, std::string> settings;
    Ufile::parse_properties(
        "# the content server\n"
        "sd_api=http://a/\n"
        "sd_data = http://b/\n"
        "\n"
        "cdn http://c/\n"
        "guild=1\n",
        settings, report);
    EXPECT_THAT(warnings,
                ElementsAre("'/etc/game.ini' line 3: unknown key 'sd_data ' (the game may "
                            "read keys of its own); did you mean 'sd_data'?",
                            "'/etc/game.ini' line 5: skipped, it has no \"=\": cdn http://c/",
                            "'/etc/game.ini' line 6: unknown key 'guild' (the game may read keys "
                            "of its own)"));
}

TEST_F(HostSettingsTest, TheReportRefusesANearMissOfASecurityKeyNamingTheFileAndLine) {
    std::vector<std::string> warnings;
    std::map<std::string, std::string> settings;
    try {
        Ufile::parse_properties("guild=1\nmanifest_key =KEY\nlog=1\n", settings,
                                HostSettings::report_to(warnings, "/etc/game.ini", Source::host));
        ADD_FAILURE() << "not refused";
    } catch (const HostSettings::Refused& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("'/etc/game.ini' line 2: 'manifest_key ' is a "
                                                    "near miss of the security key "
                                                    "'manifest_key'"));
    }
    EXPECT_THAT(warnings, ElementsAre(HasSubstr("line 1: unknown key 'guild'")));
}

// A key of a megabyte is compared with no known key (their table is short, their names too), so
// it costs a few small allocations, where the suggestion once built a table of a row per byte;
// its message shows the start of it.
TEST_F(HostSettingsTest, AHugeKeyIsNotComparedWithTheKnownKeys) {
    const std::string huge(size_t{1} << 20, 'm');
    const std::string padded = std::string(size_t{1} << 20, ' ') + "manifest_key";
    const std::string text = huge + "=1\n" + huge + "\n";
    for (const Source source : {Source::host, Source::debug_overrides}) {
        SCOPED_TRACE(source == Source::host ? "host" : "debug overrides");
        test::reset_peak_alloc();
        const long before = test::allocations();
        const auto fault = HostSettings::key_fault(huge, source);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->message, "unknown key '" + huge.substr(0, 200) +
                                      "... (1048576 bytes)' (the game may read keys of its own)");
        std::vector<std::string> warnings;
        std::map<std::string, std::string> settings;
        Ufile::parse_properties(text, settings,
                                HostSettings::report_to(warnings, "game.ini", source));
        EXPECT_EQ(warnings.size(), 2u);
        EXPECT_LT(test::allocations() - before, 100);
        // The map holds the key itself: a megabyte.
        EXPECT_LT(test::peak_alloc(), size_t{2} << 20);
        // White space around a security key is trimmed without a copy of it.
        test::reset_peak_alloc();
        EXPECT_EQ(HostSettings::key_fault(padded, source)->stops, source == Source::host);
        EXPECT_LT(test::peak_alloc(), size_t{64} << 10);
    }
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
