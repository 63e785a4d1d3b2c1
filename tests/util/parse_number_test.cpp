/*
 * Checks how text is turned into whole numbers and fractions, and which exception a refused text
 * raises. Each test walks a table whose rows carry the text, the expected kind of failure and the
 * value; expect_fails turns that kind into the matching exception check, and the value is compared
 * only when the parse should succeed. The whole-number table serves the 64-bit and the 32-bit
 * parser together.
 */
#include "util/parse_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace dlaunch {
namespace {

// Malformed text has to raise std::invalid_argument, and a well-formed number too large for the
// type std::out_of_range; neither exception type derives from the other, so the checks cannot be
// confused.
enum class Fails { no, invalid, range };

template <class F>
void expect_fails(F parse, const std::string& text, Fails fails) {
    switch (fails) {
        case Fails::no:
            EXPECT_NO_THROW(parse(text));
            break;
        case Fails::invalid:
            EXPECT_THROW(parse(text), std::invalid_argument);
            break;
        case Fails::range:
            EXPECT_THROW(parse(text), std::out_of_range);
            break;
    }
}

TEST(ParseNumber, WholeNumbers) {
    struct Row {
        std::string text;
        Fails fails;
        int64_t value;  // when it does not fail
        bool fits32;    // int32 reads it too
    } rows[] = {
        {"0", Fails::no, 0, true},
        {"42", Fails::no, 42, true},
        {"+42", Fails::no, 42, true},
        {"-42", Fails::no, -42, true},
        {" 7 ", Fails::no, 7, true},
        {"007", Fails::no, 7, true},
        {"2147483647", Fails::no, 2147483647, true},
        {"2147483648", Fails::no, 2147483648, false},
        {"9223372036854775807", Fails::no, std::numeric_limits<int64_t>::max(), false},
        {"-9223372036854775808", Fails::no, std::numeric_limits<int64_t>::min(), false},
        {"9223372036854775808", Fails::range, 0, false},
        {"", Fails::invalid, 0, true},
        {" ", Fails::invalid, 0, true},
        {"+", Fails::invalid, 0, true},
        {"+-1", Fails::invalid, 0, true},
        {"- 1", Fails::invalid, 0, true},
        {"1x", Fails::invalid, 0, true},
        {"1.5", Fails::invalid, 0, true},
        {"0x10", Fails::invalid, 0, true},
        {"1 2", Fails::invalid, 0, true},
    };
    for (const Row& row : rows) {
        // The quotes make the empty text and the single space distinguishable in a failure
        // message.
        SCOPED_TRACE("'" + row.text + "'");
        expect_fails(parse_number::int64, row.text, row.fails);
        if (row.fails == Fails::no) {
            EXPECT_EQ(parse_number::int64(row.text), row.value);
            // The same text may be fine for one width and out of range for the other: 2147483648
            // is one past the largest int32 but an ordinary int64.
            if (row.fits32) {
                EXPECT_EQ(parse_number::int32(row.text), row.value);
            } else {
                EXPECT_THROW(parse_number::int32(row.text), std::out_of_range);
            }
        } else {
            // A text that int64 refuses must be refused by int32 with the same exception, so
            // fits32 plays no part in those rows.
            expect_fails(parse_number::int32, row.text, row.fails);
        }
    }
}

TEST(ParseNumber, NumbersWithFractions) {
    struct Row {
        std::string text;
        Fails fails;
        // Read only in rows that succeed; the 0 in the others is filler. 1e300 fits a double while
        // 1e400 does not, and inf, nan and hexadecimal are refused as malformed.
        double value;
    } rows[] = {
        {"1.5", Fails::no, 1.5},     {".5", Fails::no, 0.5},      {"5.", Fails::no, 5.0},
        {"-2e3", Fails::no, -2000},  {"+0.25", Fails::no, 0.25},  {" 3 ", Fails::no, 3},
        {"1e300", Fails::no, 1e300}, {"1e400", Fails::range, 0},  {"", Fails::invalid, 0},
        {"inf", Fails::invalid, 0},  {"nan", Fails::invalid, 0},  {"0x10", Fails::invalid, 0},
        {"1,5", Fails::invalid, 0},  {"soon", Fails::invalid, 0}, {"e3", Fails::invalid, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("'" + row.text + "'");
        expect_fails(parse_number::float64, row.text, row.fails);
        if (row.fails == Fails::no) {
            EXPECT_DOUBLE_EQ(parse_number::float64(row.text), row.value);
        }
    }
    // float32 has its own range.
    EXPECT_THROW(parse_number::float32("1e300"), std::out_of_range);
    EXPECT_FLOAT_EQ(parse_number::float32("1.5"), 1.5f);
}

}  // namespace
}  // namespace dlaunch
