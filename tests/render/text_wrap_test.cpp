#include "engine/render/text_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlaunch::engine {
namespace {

// One unit a character, so widths count characters.
float characters(std::string_view s) {
    float n = 0;
    for (const char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

TEST(TextWrap, BreaksWhereChineseAndLatinTextMayBreak) {
    struct Row {
        const char* text;
        float width;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"江湖路远", 10, {"江湖路远"}},
        {"江湖路远连接受阻", 3, {"江湖路", "远连接", "受阻"}},
        // Closing punctuation stays with the character before it.
        {"江湖路远，连接", 4, {"江湖路", "远，连接"}},
        // Opening punctuation stays with the character after it.
        {"请说「好」", 3, {"请说", "「好」"}},
        // Words break at spaces, which go at the break.
        {"net error retry", 9, {"net error", "retry"}},
        {"net error,retry：4", 12, {"net", "error,retry：", "4"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"a\n\nb", 5, {"a", "", "b"}},
        {"", 5, {""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(wrap_text(row.text, row.width, characters), row.lines);
    }
}

}  // namespace
}  // namespace dlaunch::engine
