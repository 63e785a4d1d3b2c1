#include "engine/http_resume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlaunch::engine::http_resume {
namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(HttpResume, AHeadIsReadBackWithItsValidatorAndWhereTheBytesStart) {
    const std::string h = head("\"5f3a-a00000\"");
    EXPECT_EQ(h, "dlaunch-partial 1\nIf-Range: \"5f3a-a00000\"\n\n");
    const auto p = read_head(bytes(h + "BODY"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->validator, "\"5f3a-a00000\"");
    // The head is 18 bytes of magic line, 10 of field name, 13 of validator and 2 line feeds, so
    // BODY starts at byte 43.
    EXPECT_EQ(p->offset, h.size());

    const auto date = read_head(bytes(head("Tue, 01 Dec 2026 10:00:00 GMT")));
    ASSERT_TRUE(date);
    EXPECT_EQ(date->validator, "Tue, 01 Dec 2026 10:00:00 GMT");
}

TEST(HttpResume, BytesWithoutAValidHeadHoldNothing) {
    const struct {
        const char* name;
        std::string file;
    } rows[] = {
        {"empty", ""},
        {"a plain body",
         "\x7f"
         "ELF..."},
        {"another magic", "dlaunch-partial 2\nIf-Range: \"a\"\n\nx"},
        {"no field", "dlaunch-partial 1\n\nx"},
        {"unended head", "dlaunch-partial 1\nIf-Range: \"a\"\n"},
        {"empty validator", "dlaunch-partial 1\nIf-Range: \n\nx"},
        {"control character", "dlaunch-partial 1\nIf-Range: \"a\x01\"\n\nx"},
        {"head past its limit",
         "dlaunch-partial 1\nIf-Range: \"" + std::string(2000, 'a') + "\"\n\nx"},
    };
    // Each row breaks one rule of the head: its magic line, the field, the closing blank line, a
    // printable validator or the length limit. A file that fails gives no result at all, not a
    // partly filled one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(read_head(bytes(row.file)));
    }
    // Writing is as strict as reading: a validator that read_head() could not accept yields no
    // head. A line break inside it would otherwise end the field early and add a line of its own.
    EXPECT_EQ(head(""), "");
    EXPECT_EQ(head("\"a\"\r\nX-Evil: 1"), "");
}

TEST(HttpResume, TheValidatorIsAStrongEtagElseTheDate) {
    const struct {
        const char* etag;
        const char* last_modified;
        const char* expected;
    } rows[] = {
        {"\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT", "\"abc\""},
        {"  \"abc\" ", "", "\"abc\""},
        {"W/\"abc\"", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
        {"", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
        {"W/\"abc\"", "", ""},
        {"", "", ""},
    };
    // If-Range calls for a strong validator, so a weak W/ tag is passed over for the date, and
    // with no date the result is empty. Spaces around a tag are trimmed.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.etag) + " | " + row.last_modified);
        EXPECT_EQ(validator(row.etag, row.last_modified), row.expected);
    }
}

TEST(HttpResume, ContentRangesAreReadStrictly) {
    const struct {
        const char* text;
        bool valid;
        uint64_t first, last;
        std::optional<uint64_t> total;
    } rows[] = {
        {"bytes 100-999/1000", true, 100, 999, 1000},
        {"bytes 0-0/1", true, 0, 0, 1},
        {"bytes 5-9/*", true, 5, 9, std::nullopt},
        {" bytes  7-9/10 ", true, 7, 9, 10},
        {"bytes */1000", false, 0, 0, {}},
        {"bytes 9-5/10", false, 0, 0, {}},
        {"bytes 5-10/10", false, 0, 0, {}},
        {"bytes -5-9/10", false, 0, 0, {}},
        {"bytes 5-9", false, 0, 0, {}},
        {"items 5-9/10", false, 0, 0, {}},
        {"bytes 5-9/1x", false, 0, 0, {}},
        {"bytes 99999999999999999999-1/2", false, 0, 0, {}},
        {"", false, 0, 0, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto r = parse_content_range(row.text);
        ASSERT_EQ(r.has_value(), row.valid);
        // The numbers in the invalid rows are only fillers.
        if (!r) continue;
        EXPECT_EQ(r->first, row.first);
        EXPECT_EQ(r->last, row.last);
        EXPECT_EQ(r->total, row.total);
    }
}

TEST(HttpResume, OnlyA206OfTheRestAskedToItsKnownEndUnderTheSameValidatorIsAppended) {
    const std::string etag = "\"5f3a-a00000\"";
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    const struct {
        const char* name;
        long status;
        const char* content_range;
        std::string etag, last_modified, sent;
        Answer expected;
        uint64_t from = 600;  // 0: the whole was asked, without Range
    } rows[] = {
        {"the rest", 206, "bytes 600-999/1000", etag, date, etag, Answer::append},
        {"the rest, total unknown", 206, "bytes 600-999/*", etag, "", etag, Answer::restart},
        {"a part, total unknown", 206, "bytes 600-799/*", etag, "", etag, Answer::restart},
        {"the rest, no validator named", 206, "bytes 600-999/1000", "", "", etag, Answer::append},
        {"the rest by date", 206, "bytes 600-999/1000", etag, date, date, Answer::append},
        {"the whole instead", 200, "", "\"other\"", "", etag, Answer::start_over},
        {"past the end", 416, "bytes */500", etag, "", etag, Answer::restart},
        {"another start", 206, "bytes 0-999/1000", etag, "", etag, Answer::restart},
        {"not to the end", 206, "bytes 600-799/1000", etag, "", etag, Answer::restart},
        {"no Content-Range", 206, "", etag, "", etag, Answer::restart},
        {"another etag", 206, "bytes 600-999/1000", "\"other\"", date, etag, Answer::restart},
        {"another date", 206, "bytes 600-999/1000", etag, "Wed, 02 Dec 2026 10:00:00 GMT", date,
         Answer::restart},
        {"an error", 500, "", "", "", etag, Answer::restart},
        {"the whole asked, the whole sent", 200, "", etag, "", "", Answer::start_over, 0},
        {"the whole asked, the tail sent", 206, "bytes 500-999/1000", etag, "", "", Answer::refuse,
         0},
        {"the whole asked, a 206 of it all", 206, "bytes 0-999/1000", etag, "", "", Answer::refuse,
         0},
        {"the whole asked, an error", 404, "", "", "", "", Answer::refuse, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            judge(row.status, row.content_range, row.etag, row.last_modified, row.from, row.sent),
            row.expected);
    }
}

}  // namespace
}  // namespace dlaunch::engine::http_resume
