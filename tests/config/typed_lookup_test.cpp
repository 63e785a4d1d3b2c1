/*
 * Checks how dictionary text becomes an integer, float, boolean or string, and what Ejson accepts
 * and returns. Each table row puts at most one value into a fresh dictionary, looks it up with a
 * default, and compares the result. For numbers it then compares the error records with the one
 * the row expects. A missing key gives the default silently, while a number that can't be read
 * gives the default and one record. The records gather in the fixture's console, which
 * take_errors() empties, so that one row's records can't be counted in the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "config/ejson.h"
#include "runtime/e_api.h"
#include "support/hostile_inputs.h"
#include "support/test_env.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TypedLookupTest : public test::TestEnv {
  protected:
    // The error records written so far, without their stamp, then forgotten.
    std::vector<std::string> take_errors() {
        // sizeof counts the literal's closing null, hence the - 1: the stamp is 22 characters, its
        // trailing space included. substr throws if a record is shorter than that.
        constexpr size_t stamp = sizeof "yyyyMMdd HH:mm:ss.fff " - 1;
        std::vector<std::string> out;
        for (const std::string& t : console_->texts(engine::LogKind::error))
            out.push_back(t.substr(stamp));
        // This drops the records of every kind, not just the errors returned here.
        console_->lines.clear();
        return out;
    }
};

constexpr const char* not_int = "std::invalid_argument: not a decimal integer";
constexpr const char* int_range = "std::out_of_range: beyond the 32-bit integer range";
constexpr const char* not_float = "std::invalid_argument: not a decimal number";

// Spaces, tabs and line ends around the number are allowed, but not between sign and digits. The
// default, 99, is no row's parsed value, so a fallback can't be mistaken for a success. The range
// rows sit one step beyond each end: 2147483648 is INT32_MAX + 1.
TEST_F(TypedLookupTest, IntegersAllowSignAndSpacesAndCheckTheRange) {
    const struct {
        std::optional<std::string> value;  // absent: the key is missing
        int32_t expected;
        const char* error;  // the failure's description, or null when none is logged
    } rows[] = {
        {"12", 12, nullptr},
        {" 12 ", 12, nullptr},
        {"\t12\r\n", 12, nullptr},
        {"-7", -7, nullptr},
        {"+7", 7, nullptr},
        {"-2147483648", INT32_MIN, nullptr},
        {"2147483647", INT32_MAX, nullptr},
        {"12.5", 99, not_int},
        {"abc", 99, not_int},
        {"12abc", 99, not_int},
        {"+-7", 99, not_int},
        {"- 7", 99, not_int},
        {"2147483648", 99, int_range},
        {"-2147483649", 99, int_range},
        {"", 99, "std::invalid_argument: empty text is not a decimal integer"},
        {"   ", 99, "std::invalid_argument: empty text is not a decimal integer"},
        {std::nullopt, 99, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(missing)"));
        E_api::Dict d;
        if (row.value) d["n"] = *row.value;
        EXPECT_EQ(E_api::get_int("n", 99, d), row.expected);
        // The record holds the text as it was given, spaces included, as in "E 12.5
        // std::invalid_argument: not a decimal integer". A row with an error must also have a
        // value, because it is dereferenced here.
        if (row.error)
            EXPECT_THAT(take_errors(), ElementsAre("E " + *row.value + " " + row.error));
        else
            EXPECT_THAT(take_errors(), IsEmpty());
    }
}

// "inf", "nan" and "0x10" are refused, although strtof would take them. 1e40 is a well-formed
// number but exceeds the largest float, about 3.4e38, so it gets the range error.
TEST_F(TypedLookupTest, FloatsTakeOnlyThePointAsDecimalSeparator) {
    const struct {
        std::optional<std::string> value;
        float expected;
        const char* error;
    } rows[] = {
        {"1.5", 1.5f, nullptr},
        {" -0.25 ", -0.25f, nullptr},
        {"+2", 2.0f, nullptr},
        {".5", 0.5f, nullptr},
        {"2e3", 2000.0f, nullptr},
        {"1,5", -1.0f, not_float},
        {"abc", -1.0f, not_float},
        {"inf", -1.0f, not_float},
        {"nan", -1.0f, not_float},
        {"0x10", -1.0f, not_float},
        {"1e40", -1.0f, "std::out_of_range: beyond the 32-bit float range"},
        {std::nullopt, -1.0f, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(missing)"));
        E_api::Dict d;
        if (row.value) d["f"] = *row.value;
        // Exact comparison works because the expected values, such as 1.5 and -0.25, have exact
        // binary forms.
        EXPECT_EQ(E_api::get_float("f", -1.0f, d), row.expected);
        if (row.error)
            EXPECT_THAT(take_errors(), ElementsAre("E " + *row.value + " " + row.error));
        else
            EXPECT_THAT(take_errors(), IsEmpty());
    }
}

// The default is true, so the false rows show that a present but unknown text means false and not
// the default. Unlike numbers, booleans are not trimmed: " true" is false.
TEST_F(TypedLookupTest, BooleansAreOneOrTrueInAnyCase) {
    const struct {
        std::optional<std::string> value;
        bool expected;
    } rows[] = {{"1", true},    {"TRUE", true},      {"True", true},   {"tRuE", true},
                {"yes", false}, {"0", false},        {" true", false}, {"true ", false},
                {"", false},    {std::nullopt, true}};  // missing: the default
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(missing)"));
        E_api::Dict d;
        if (row.value) d["b"] = *row.value;
        EXPECT_EQ(E_api::get_bool("b", true, d), row.expected);
    }
    // Checked once for all rows: an unknown text such as "yes" is not logged either.
    EXPECT_THAT(take_errors(), IsEmpty());
}

TEST_F(TypedLookupTest, TextsAndAbsentConversions) {
    const E_api::Dict d{{"s", ""}};
    // An empty text that is present counts as a value, so the default is not used.
    EXPECT_EQ(E_api::get_str("s", "def", d), "");
    EXPECT_EQ(E_api::get_str("missing", "def", d), "def");
    // Converting an absent text gives the default but also logs, whereas get_int on a missing key
    // logs nothing.
    EXPECT_EQ(E_api::to_int(std::nullopt, 4), 4);
    EXPECT_EQ(E_api::to_float(std::nullopt, 0.5f), 0.5f);
    // An absent text writes nothing, but keeps its place before the description.
    EXPECT_THAT(take_errors(), ElementsAre("E  std::invalid_argument: no text to parse",
                                           "E  std::invalid_argument: no text to parse"));
}

TEST_F(TypedLookupTest, EjsonReadsOrThrowsAndNeverSerialises) {
    const nlohmann::json o = Ejson::parse(R"({"data":{"rpath_new":"http://c/","n":5}})");
    EXPECT_EQ(o["data"]["n"], 5);
    EXPECT_THROW(Ejson::parse("{\"data\":"), nlohmann::json::parse_error);
    // Nesting beyond 64 levels is refused as malformed JSON is.
    EXPECT_THROW(Ejson::parse(test::deep_extend_answer(63)), nlohmann::json::parse_error);
    // The limit itself is accepted: 62 levels inside the two objects around rpath_new make 64, and
    // 63 make one too many.
    EXPECT_EQ(Ejson::parse(test::deep_extend_answer(62))["data"]["rpath_new"].size(), 1u);
    // The result is empty for an object and for a plain number alike, so no caller can get JSON
    // text from it.
    EXPECT_EQ(Ejson::stringfy(o), "");
    EXPECT_EQ(Ejson::stringfy(42), "");
}

}  // namespace
}  // namespace dlaunch
