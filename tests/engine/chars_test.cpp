#include "engine/chars.h"

#include <gtest/gtest.h>

#include <string>

namespace dlaunch {
namespace {

TEST(Chars, ClassesByAsciiAlone) {
    struct Row {
        char c;
        bool space, digit, hex, control;
    } rows[] = {
        {' ', true, false, false, false},
        {'\t', true, false, false, true},
        {'\n', true, false, false, true},
        {'\r', true, false, false, true},
        {'\f', true, false, false, true},
        {'\v', true, false, false, true},
        {'\0', false, false, false, true},
        {'\x1f', false, false, false, true},
        {'\x7f', false, false, false, true},
        {'0', false, true, true, false},
        {'9', false, true, true, false},
        {'a', false, false, true, false},
        {'F', false, false, true, false},
        {'g', false, false, false, false},
        {'/', false, false, false, false},
        {':', false, false, false, false},
        {'~', false, false, false, false},
        // No-break space and a C1 control in Latin-1: not ASCII, so neither.
        {static_cast<char>(0xA0), false, false, false, false},
        {static_cast<char>(0x85), false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(row.c)));
        EXPECT_EQ(chars::is_space(row.c), row.space);
        EXPECT_EQ(chars::is_digit(row.c), row.digit);
        EXPECT_EQ(chars::is_hex(row.c), row.hex);
        EXPECT_EQ(chars::is_control(row.c), row.control);
    }
}

TEST(Chars, TrimAndBlank) {
    struct Row {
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
