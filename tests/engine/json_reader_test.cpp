// The reader of outside JSON: the tree nlohmann's reader gives, up to 64 levels of nesting.
#include "engine/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/hostile_inputs.h"

namespace dlaunch::engine {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The result is one value nested exactly that deep: arrays(2) gives "[[]]", where the innermost
// array is empty and still counts as a level.
std::string arrays(int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
}

// Here the innermost value is the number 1, which adds no level: objects(2) gives {"k":{"k":1}},
// two levels deep.
std::string objects(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"k":)";
    s += "1";
    return s + std::string(static_cast<size_t>(levels), '}');
}

TEST(JsonReader, ReadsWhatNlohmannReadsUpTo64LevelsAndRefusesDeeper) {
    struct Row {
        const char* name;
        std::string text;
        bool refused_for_depth;
    };
    // The limit concerns how many levels are open at once. In the row of closed levels, the outer
    // array plus 63 makes 64, although 127 arrays are opened in total. In the row with a text, the
    // escaped quote does not end the string, so the bracket after it is still text.
    const Row rows[] = {
        {"a plain answer", R"({"data":{"rpath_new":"http://c/","n":[1,2.5,true,null]}})", false},
        {"64 arrays", arrays(64), false},
        {"65 arrays", arrays(65), true},
        {"64 objects", objects(64), false},
        {"65 objects", objects(65), true},
        {"brackets inside a text are not nesting", "[\"" + arrays(200) + "{{\\\"[\"]", false},
        {"levels closed again do not add up", "[" + arrays(63) + "," + arrays(63) + "]", false},
        {"the answer that crashed the launcher", test::deep_extend_answer(50000), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.refused_for_depth) {
            EXPECT_EQ(read_json(r.text), json::parse(r.text));
            continue;
        }
        // ADD_FAILURE records a failure without throwing, so a read that wrongly succeeds is
        // reported and the remaining rows still run.
        try {
            read_json(r.text);
            ADD_FAILURE() << "read";
        } catch (const json::parse_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("nesting deeper than 64 levels"));
        }
    }
}

TEST(JsonReader, MalformedTextFailsAsNlohmannsReaderDoes) {
    for (const char* text : {"", "{\"data\":", "[1,]", "{} trailing", "[1]]"}) {
        SCOPED_TRACE(text);
        // Both stay empty if nothing is thrown. Equality alone would therefore pass if both
        // readers accepted the text, which is why the last check also demands a message.
        std::string ours, theirs;
        try {
            const json parsed = read_json(text);
        } catch (const json::parse_error& e) {
            ours = e.what();
        }
        try {
            const json parsed = json::parse(text);
        } catch (const json::parse_error& e) {
            theirs = e.what();
        }
        EXPECT_EQ(ours, theirs);
        EXPECT_FALSE(ours.empty());
    }
}

TEST(JsonReader, CborUpTo64LevelsAndRefusedDeeperOrBroken) {
    // Byte strings exist in CBOR but not in JSON text, so this round trip covers a kind of value
    // the text tests cannot.
    const json value = {{"name", "武侠"}, {"raw", json::binary({0, 1, 254})}, {"n", {1, -2, 3.5}}};
    EXPECT_EQ(read_cbor(json::to_cbor(value)), value);
    EXPECT_EQ(read_cbor(test::deep_cbor(63)), json::from_cbor(test::deep_cbor(63)));  // 64 levels

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } rows[] = {
        {"65 levels", test::deep_cbor(65), "nesting deeper than 64 levels"},
        {"100,000 levels, which overflowed the stack", test::deep_cbor(100000),
         "nesting deeper than 64 levels"},
        {"an array cut short", {0x82, 0x01}, "unexpected end of input"},
    };
    // In the last row 0x82 announces an array of two items and 0x01 supplies one, so the input
    // ends where the second should begin.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            read_cbor(r.bytes);
            ADD_FAILURE() << "read";
        } catch (const json::parse_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(r.message));
        }
    }
}

}  // namespace
}  // namespace dlaunch::engine
