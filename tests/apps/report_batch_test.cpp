// The collector's reading of a POST /report body, on literal bodies.
#include "serve/report_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/report_table.h"

namespace dlaunch::reports {
namespace {

using ::testing::HasSubstr;

// The least event of start `n`, with the fields of `more` after its own; a field given again there
// replaces the first (the last of equal names counts).
std::string event(int n, const std::string& more = "") {
    return "{\"v\":1,\"install_id\":\"0123456789abcdef0123456789abcdef\",\"n\":" +
           std::to_string(n) + ",\"outcome\":\"healthy\"" + more + "}";
}

// A value of `name` in the first event, by column.
const Value& column(const Batch& b, std::string_view name) {
    for (size_t i = 0; i < std::size(fields); ++i)
        if (fields[i].name == name) return b.rows.at(0).values.at(i);
    throw std::logic_error("no column " + std::string(name));
}

TEST(ReportBatch, RefusesWhatIsNotAnArrayOfValidEvents) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string nested_extra =
        event(1, ",\"x\":" + std::string(70, '[') + std::string(70, ']'));
    std::string empties = "[{}";
    for (int i = 1; i < 100000; ++i) empties += ",{}";
    empties += "]";
    struct Row {
        std::string name, body, error;  // error empty: accepted
    };
    const Row rows[] = {
        {"empty array", "[]", ""},
        {"least event", "[" + event(1) + "]", ""},
        {"largest n", "[" + event(1, ",\"n\":9007199254740991") + "]", ""},
        {"v1 build: nulls",
         "[" + event(1, ",\"track\":null,\"release\":null,\"path\":\"v1\"") + "]", ""},
        {"not JSON", "hello", "not JSON"},
        {"empty body", "", "not JSON"},
        {"cut short", "[" + event(1), "not JSON"},
        {"deep JSON", deep, "not JSON"},
        {"deep inside an event", "[" + nested_extra + "]", "not JSON"},
        {"number past a double", "[" + event(1, ",\"boot_ms\":1e400") + "]", "not JSON"},
        {"an object", event(1), "not a JSON array"},
        {"a string", "\"[]\"", "not a JSON array"},
        {"array of numbers", "[1]", "event 1: not a JSON object"},
        {"array of arrays", "[[]]", "event 1: not a JSON object"},
        {"empty object", "[{}]", "event 1: 'v' is missing or null"},
        {"100,000 empty objects", empties, "event 1: 'v' is missing or null"},
        {"null outcome", "[" + event(1, ",\"outcome\":null") + "]", "'outcome' is missing"},
        {"second event bad", "[" + event(1) + "," + event(2, ",\"n\":0") + "]",
         "event 2: 'n' must be an integer from 1 to 9007199254740991"},
        {"n past 2^53", "[" + event(1, ",\"n\":9007199254740992") + "]", "'n' must be"},
        {"n past uint64", "[" + event(1, ",\"n\":18446744073709551616") + "]", "'n' must be"},
        {"n at uint64 max", "[" + event(1, ",\"n\":18446744073709551615") + "]", "'n' must be"},
        {"negative n", "[" + event(1, ",\"n\":-1") + "]", "'n' must be"},
        {"n with a fraction", "[" + event(1, ",\"n\":1.0") + "]", "'n' must be"},
        {"n as text", "[" + event(1, ",\"n\":\"1\"") + "]", "'n' must be"},
        {"v 2", "[" + event(1, ",\"v\":2") + "]", "'v' must be an integer from 1 to 1"},
        {"negative boot_ms", "[" + event(1, ",\"boot_ms\":-5") + "]",
         "'boot_ms' must be an integer from 0 to 9007199254740991 or null"},
        {"boolean as integer", "[" + event(1, ",\"boot_ms\":true") + "]", "'boot_ms' must be"},
        {"integer as boolean", "[" + event(1, ",\"in_rollout\":1") + "]",
         "'in_rollout' must be true or false or null"},
        {"install_id as number", "[" + event(1, ",\"install_id\":5") + "]",
         "'install_id' must be a string of at most 32 bytes"},
        {"install_id too long",
         "[" + event(1, ",\"install_id\":\"" + std::string(33, 'a') + "\"") + "]",
         "'install_id' must be"},
        {"track as array", "[" + event(1, ",\"track\":[\"stable\"]") + "]", "'track' must be"},
        {"no roots", "[" + event(1, ",\"roots\":{}") + "]", ""},
        {"roots as text", "[" + event(1, ",\"roots\":\"http://a/\"") + "]",
         "'roots' must be an object of integers from 0 to 9007199254740991, at most 4096 bytes"},
        {"a negative count of a root", "[" + event(1, ",\"roots\":{\"http://a/\":-1}") + "]",
         "'roots' must be"},
        {"a count with a fraction", "[" + event(1, ",\"roots\":{\"http://a/\":1.5}") + "]",
         "'roots' must be"},
        {"roots past 4096 bytes",
         "[" + event(1, ",\"roots\":{\"" + std::string(4100, 'r') + "\":1}") + "]",
         "'roots' must be"},
        {"bad UTF-8", "[" + event(1, ",\"build\":\"\xff\"") + "]", "not JSON"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Batch b = read_batch(row.body);
        if (row.error.empty()) {
            EXPECT_EQ(b.error, "");
        } else {
            EXPECT_THAT(b.error, HasSubstr(row.error));
            EXPECT_TRUE(b.rows.empty());
        }
    }
}

TEST(ReportBatch, ReadsEveryKnownFieldIntoItsColumnAndKeepsTheRestAsExtra) {
    const std::string sha(64, 'a');
    const Batch b = read_batch(
        "[{\"v\":1,\"install_id\":\"id1\",\"n\":12,\"track\":\"stable\",\"envelope_seq\":3,"
        "\"release\":7,\"sha256\":\"" +
        sha +
        "\",\"in_rollout\":true,\"build\":\"1.2.0\",\"pf\":\"android\",\"outcome\":\"rolled_back\","
        "\"path\":\"fallback\",\"booted_release\":6,\"boot_ms\":840,\"bytes_downloaded\":1000,"
        "\"bytes_saved_by_patches\":200,\"files_fetched\":3,\"time\":1799000000,"
        "\"roots\":{\"http://a/\":0,\"http://b/\":3},"
        "\"gpu\":{\"name\":\"x\"},\"later\":[1,2]}," +
        event(13) + "]");
    ASSERT_EQ(b.error, "");
    ASSERT_EQ(b.rows.size(), 2u);
    const struct {
        std::string_view name;
        Value value;
    } want[] = {
        {"v", int64_t{1}},
        {"install_id", std::string("id1")},
        {"n", int64_t{12}},
        {"track", std::string("stable")},
        {"envelope_seq", int64_t{3}},
        {"release", int64_t{7}},
        {"sha256", sha},
        {"in_rollout", int64_t{1}},
        {"build", std::string("1.2.0")},
        {"pf", std::string("android")},
        {"outcome", std::string("rolled_back")},
        {"path", std::string("fallback")},
        {"booted_release", int64_t{6}},
        {"boot_ms", int64_t{840}},
        {"bytes_downloaded", int64_t{1000}},
        {"bytes_saved_by_patches", int64_t{200}},
        {"files_fetched", int64_t{3}},
        {"time", int64_t{1799000000}},
        {"roots", std::string("{\"http://a/\":0,\"http://b/\":3}")},
    };
    ASSERT_EQ(std::size(want), std::size(fields));
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(column(b, w.name), w.value);
    }
    EXPECT_EQ(b.rows[0].extra, "{\"gpu\":{\"name\":\"x\"},\"later\":[1,2]}");
    // Absent fields are null; nothing unknown is an empty object.
    EXPECT_EQ(b.rows[1].values[3], Value());
    EXPECT_EQ(b.rows[1].extra, "{}");
}

}  // namespace
}  // namespace dlaunch::reports
