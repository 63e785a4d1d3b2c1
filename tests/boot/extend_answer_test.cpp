// The remote answer read from literal texts, without a launch scene.
#include "boot/extend_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/hostile_inputs.h"

namespace dlaunch {
namespace {

// Separates three outcomes: an object is taken as it is, a `data` of another type becomes an empty
// object with its type named, and all else is refused by an exception. The nested text asks for 65
// levels, one more than the limit of 64.
TEST(ExtendAnswer, TakesTheDataObjectOrTellsWhyNot) {
    struct Row {
        std::string text;
        std::string data;  // the data object as JSON; empty: refused
        std::string type;  // data_type, or the refusal's words
    } const rows[] = {
        {R"({"data":{"rpath_new":"http://cdn/","verify":1},"code":0})",
         R"({"rpath_new":"http://cdn/","verify":1})", ""},
        {R"({"data":{}})", "{}", ""},
        {R"({"data":3})", "{}", "number"},
        {R"({"data":null})", "{}", "null"},
        {R"({"data":[]})", "{}", "array"},
        {R"({"code":0})", "", "no \"data\""},
        {"[1]", "", "not a JSON object"},
        {"not json", "", "parse"},
        {test::deep_extend_answer(65), "", "nesting deeper than 64 levels"},
    };
    for (const Row& row : rows) {
        // Shortens the trace, as the deeply nested text would flood a failure message.
        SCOPED_TRACE(row.text.substr(0, 80));
        if (row.data.empty()) {
            try {
                parse_extend_answer(row.text);
                ADD_FAILURE() << "not refused";
            } catch (const std::exception& e) {
                // Caught by the base class, because a parse error and a missing `data` throw
                // different types.
                EXPECT_THAT(e.what(), testing::HasSubstr(row.type));
            }
            continue;
        }
        // Outside any try block, so an unexpected refusal fails the test by itself.
        const ExtendAnswer a = parse_extend_answer(row.text);
        EXPECT_EQ(a.data, nlohmann::json::parse(row.data));
        EXPECT_EQ(a.data_type, row.type);
    }
}

}  // namespace
}  // namespace dlaunch
