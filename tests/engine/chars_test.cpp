/*
 * Checks the character helpers against tables: the space, digit, hex and control classes first,
 * then trimming and the blank test. The rows favour the edges of the ASCII ranges and bytes of
 * 0x80 and above, which belong to none of the classes.
 */
#include "engine/chars.h"

#include <gtest/gtest.h>

#include <string>

namespace dlaunch {
namespace {

TEST(Chars, ClassesByAsciiAlone) {
    // '/' and ':' are the ASCII neighbours of '0' and '9', and 'g' follows the last hex letter, so
    // a range one too wide fails here.
    struct Row {
        char c;
        bool space, digit, hex;
    } rows[] = {
        {' ', true, false, false},
        {'\t', true, false, false},
        {'\n', true, false, false},
        {'\r', true, false, false},
        {'\f', true, false, false},
        {'\v', true, false, false},
        {'\0', false, false, false},
        {'0', false, true, true},
        {'9', false, true, true},
        {'a', false, false, true},
        {'F', false, false, true},
        {'g', false, false, false},
        {'/', false, false, false},
        {':', false, false, false},
        {static_cast<char>(0xA0), false, false, false},  // no-break space in Latin-1: not ASCII
    };
    for (const auto& row : rows) {
        // Goes through unsigned char because a signed char would show 0xA0 as -96 instead of 160.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(chars::is_space(row.c), row.space);
        EXPECT_EQ(chars::is_digit(row.c), row.digit);
        EXPECT_EQ(chars::is_hex(row.c), row.hex);
    }
}

TEST(Chars, ControlCharactersByAsciiAlone) {
    // Space (0x20) comes right after the last low control 0x1f, and '~' (0x7e) right before 0x7f.
    const struct {
        char c;
        bool control;
    } rows[] = {
        {'\0', true},
        {'\t', true},
        {'\n', true},
        {'\x1f', true},
        {'\x7f', true},
        {' ', false},
        {'~', false},
        {'a', false},
        {'/', false},
        // C1 controls and the no-break space of Latin-1 are not ASCII.
        {static_cast<char>(0x85), false},
        {static_cast<char>(0xA0), false},
        {static_cast<char>(0xFF), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(chars::is_control(row.c), row.control);
    }
}

TEST(Chars, TrimAndBlank) {
    struct Row {
        // Inner spaces survive trimming, and empty text counts as blank. In the last row the
        // escape \xA0 ends before the x, which is no hex digit.
        std::string text, trimmed;
        bool blank;
    } rows[] = {
        {"", "", true},
        {" \t\r\n\f\v", "", true},
        {"a", "a", false},
        {"  a b \n", "a b", false},
        {"\xA0x\xA0", "\xA0x\xA0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(chars::trim(row.text), row.trimmed);
        EXPECT_EQ(chars::is_blank(row.text), row.blank);
    }
}

}  // namespace
}  // namespace dlaunch
