/*
 * Checks that HostBridge answers text and integer lookups through the class registered under a
 * name, and falls back to nullopt or 0 when there is none. One test registers a factory of its
 * own, the other a table of settings. The registry is reached through static calls, so a
 * registration outlives the statement that made it, and the first test needs the config class to
 * be unregistered when it starts.
 */
#include "engine/host_bridge.h"

#include <gtest/gtest.h>

namespace dlaunch::engine {
namespace {

// Counts its instances, so a test sees that every lookup makes a fresh one.
class CountingClass final : public HostClass {
  public:
    explicit CountingClass(int& made) { ++made; }
    std::optional<std::string> get_xml_str(const std::string& key) override { return "s:" + key; }
    int32_t get_xml_int(const std::string& key) override {
        return static_cast<int32_t>(key.size());
    }
};

TEST(HostBridge, LookupsGoToAFreshInstanceOfTheNamedClass) {
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "cdn"), std::nullopt);
    EXPECT_EQ(HostBridge::get_xml_int(host_config_class, "log"), 0);

    int made = 0;
    // The factory holds a reference to the local `made`, so it has to be unregistered before this
    // test returns.
    HostBridge::register_class("api.E_api",
                               [&made] { return std::make_unique<CountingClass>(made); });
    EXPECT_TRUE(HostBridge::has_class("api.E_api"));
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "cdn"), "s:cdn");
    // "log" has three characters, so 3 comes from CountingClass and not from the fallback 0.
    EXPECT_EQ(HostBridge::get_xml_int(host_config_class, "log"), 3);
    EXPECT_EQ(HostBridge::get_xml_str("api.Other", "cdn"), std::nullopt);
    // Only the two lookups that found the class made an instance; has_class() and the miss on
    // "api.Other" made none.
    EXPECT_EQ(made, 2);

    HostBridge::unregister_class("api.E_api");
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "cdn"), std::nullopt);
}

TEST(HostBridge, SettingsAnswerTextsAndOnlyWholeNumbersAsIntegers) {
    HostBridge::install_settings(std::string(host_config_class), {{"cdn", "http://cdn.example/"},
                                                                  {"empty", ""},
                                                                  {"log", "3"},
                                                                  {"spaced", " -12 "},
                                                                  {"plus", "+4"},
                                                                  {"plusminus", "+-4"},
                                                                  {"decimal", "2.5"},
                                                                  {"huge", "2147483648"},
                                                                  {"min", "-2147483648"}});
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "cdn"), "http://cdn.example/");
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "empty"), "");
    EXPECT_EQ(HostBridge::get_xml_str(host_config_class, "missing"), std::nullopt);

    const struct {
        const char* key;
        int32_t expected;
    } ints[] = {{"log", 3},  {"spaced", -12},    {"plus", 4}, {"plusminus", 0}, {"decimal", 0},
                {"huge", 0}, {"min", INT32_MIN}, {"cdn", 0},  {"missing", 0}};
    // Spaces around a number and one plus sign are accepted, but "+-4" is not read as -4.
    // 2147483648 is one past INT32_MAX and gives 0, while -2147483648 still fits.
    for (const auto& row : ints) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(HostBridge::get_xml_int(host_config_class, row.key), row.expected);
    }
}

}  // namespace
}  // namespace dlaunch::engine
