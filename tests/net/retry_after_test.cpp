// How long a server's Retry-After keeps the launcher away from its origin.
#include "net/retry_after.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dlaunch {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr int64_t kRfcExampleMs = 784111777000;

TEST(RetryAfter, ReadsDeltaSecondsAndHttpDatesAndRefusesTheRest) {
    const int64_t now = kRfcExampleMs - 120000;
    struct Row {
        const char* value;
        std::optional<int64_t> delay_ms;
    } const rows[] = {
        {"30", 30000},
        {" 30\t", 30000},
        {"0", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 120000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 120000},
        {"Sun Nov  6 08:49:37 1994", 120000},
        {"Sun, 06 Nov 1994 08:47:37 GMT", 0},             // exactly now
        {"Sun, 06 Nov 1994 08:47:36 GMT", std::nullopt},  // a second ago
        {"Sat, 01 Jan 1994 00:00:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5", std::nullopt},
        {"30s", std::nullopt},
        {"3 0", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("value '") + row.value + "'");
        EXPECT_EQ(parse_retry_after(row.value, now), row.delay_ms);
    }
}

TEST(RetryAfter, AHugeDeltaIsLongerThanAnyCapInsteadOfOverflowing) {
    for (const char* value : {"999999999999", "99999999999999999999999999999999"}) {
        SCOPED_TRACE(value);
        const auto d = parse_retry_after(value, 0);
        ASSERT_TRUE(d.has_value());
        EXPECT_GE(*d, int64_t{999999999} * 1000);
        // The hold it makes is still capped and still in the future.
        OriginHolds holds;
        holds.hold("http://h/", *d, 1000, 600000);
        EXPECT_EQ(holds.wait_ms("http://h/", 1000), 600000);
    }
}

TEST(RetryAfter, HttpDatesKeepTheCalendar) {
    struct Row {
        const char* value;
        std::optional<int64_t> unix_s;
    } const rows[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Mon, 01 Mar 2100 00:00:00 GMT", 4107542400},
        {"Fri, 29 Feb 2025 00:00:00 GMT", std::nullopt},
        {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // not a leap year
        {"Wed, 31 Apr 2027 00:00:00 GMT", std::nullopt},
        {"Wed, 00 Apr 2027 00:00:00 GMT", std::nullopt},
        {"Wed, 01 Foo 2027 00:00:00 GMT", std::nullopt},
        {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},  // two digits: 2030
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},          // and 1970
        {"Sun Jan  3 21:00:00 2027", 1799010000},
        {"Sun Jan 03 21:00:00 2027", 1799010000},
        {"Sun, 06 Nov 1994 23:59:60 GMT", 784166399},  // a leap second is its minute's last
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const auto ms = parse_http_date(row.value);
        if (!row.unix_s) {
            EXPECT_FALSE(ms.has_value());
        } else {
            EXPECT_EQ(ms, *row.unix_s * 1000);
        }
    }
}

TEST(OriginHolds, AnOriginIsSchemeHostAndPort) {
    struct Row {
        const char* url;
        const char* origin;
    } const rows[] = {
        {"http://Cdn.Example.com/a/b.bin?m=71#x", "http://cdn.example.com:80"},
        {"HTTP://cdn.example.com:80", "http://cdn.example.com:80"},
        {"https://cdn.example.com/a", "https://cdn.example.com:443"},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"http://user:secret@127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"http://[::1]:8443/a", "http://[::1]:8443"},
        {"http://[::1]/a", "http://[::1]:80"},
        {"http://h?q=1", "http://h:80"},
        {"cdn.example.com:81/a", "cdn.example.com:81"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(OriginHolds::origin_of(row.url), row.origin);
    }
}

TEST(OriginHolds, AHoldKeepsEveryAddressOfItsOriginWaitingAndNoOther) {
    OriginHolds holds;
    const int64_t t0 = 5000;
    holds.hold("http://127.0.0.1:8080/rq?m=1", 30000, t0, 600000);
    // Another mark, another path: the same origin.
    EXPECT_EQ(holds.wait_ms("http://127.0.0.1:8080/files/a.bin?m=2", t0), 30000);
    EXPECT_EQ(holds.wait_ms("http://127.0.0.1:8080/x", t0 + 29999), 1);
    EXPECT_EQ(holds.wait_ms("http://127.0.0.1:8080/x", t0 + 30000), 0);
    struct Row {
        const char* url;
    } const others[] = {
        {"http://127.0.0.1:8081/rq"}, {"https://127.0.0.1:8080/rq"}, {"http://localhost:8080/rq"}};
    for (const Row& row : others) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(holds.wait_ms(row.url, t0), 0);
    }
}

TEST(OriginHolds, TheCapAndEarlierHoldsBoundWhatANewHoldDoes) {
    struct Row {
        const char* what;
        int64_t first_delay_ms;   // at t = 0; -1: none
        int64_t second_delay_ms;  // at t = 10 s
        int64_t cap_ms;
        int64_t wait_at_10s_ms;
    } const rows[] = {
        {"above the cap", -1, 900000, 600000, 600000},
        {"at the cap", -1, 600000, 600000, 600000},
        {"a zero cap switches holds off", -1, 30000, 0, 0},
        {"a zero delay holds nothing", -1, 0, 600000, 0},
        {"a negative delay holds nothing", -1, -5000, 600000, 0},
        {"a shorter answer keeps the longer hold", 60000, 5000, 600000, 50000},
        {"a later answer lengthens it", 20000, 30000, 600000, 30000},
        {"an expired hold gives way", 5000, 1000, 600000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OriginHolds holds;
        if (row.first_delay_ms >= 0) holds.hold("http://h/a", row.first_delay_ms, 0, row.cap_ms);
        holds.hold("http://h/b", row.second_delay_ms, 10000, row.cap_ms);
        EXPECT_EQ(holds.wait_ms("http://h/c", 10000), row.wait_at_10s_ms);
    }
}

}  // namespace
}  // namespace dlaunch
