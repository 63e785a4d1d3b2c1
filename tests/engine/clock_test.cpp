// Local wall-clock time back to UTC, in a zone with a summer time: the release expiry is judged
// in UTC while the engine clock runs on local time.
#include "engine/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dlaunch::engine {
namespace {

TEST(Clock, LocalTimeGoesBackToUtcByTheOffsetOfThatMoment) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Row {
        const char* name;
        int64_t utc_ms;
        int64_t offset_ms;
    } const rows[] = {
        {"winter", 1704067200123, 3600000},                         // 2024-01-01T00:00:00.123Z
        {"summer", 1719792000000, 7200000},                         // 2024-07-01T00:00:00Z
        {"just before the spring change", 1711846799000, 3600000},  // 00:59:59Z on 31 March
        {"just after it", 1711846800000, 7200000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utc_ms_of_local(row.utc_ms + row.offset_ms), row.utc_ms);
    }
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(utc_ms_of_local(1704067200123), 1704067200123);
    // The real clock's local time maps back to the real UTC time.
    const int64_t utc = static_cast<int64_t>(std::time(nullptr)) * 1000;
    EXPECT_NEAR(static_cast<double>(utc_ms_of_local(RealClock().local_ms())),
                static_cast<double>(utc), 2000.0);
}

// The local time by a zone conversion of that very instant.
int64_t converted(int64_t utc_ms) {
    const time_t secs = static_cast<time_t>(utc_ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    return utc_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

TEST(Clock, TheRealClockKeepsTheOffsetYetReadsAsAConversionOfEachInstant) {
    struct Row {
        const char* zone;
        int64_t around_utc_ms;  // a change of offset
    } const rows[] = {
        {"Europe/Berlin", 1711846800000},        // spring forward, 01:00Z on 31 March 2024
        {"Europe/Berlin", 1729990800000},        // fall back, 01:00Z on 27 October 2024
        {"Australia/Lord_Howe", 1712415600000},  // half an hour back, 15:00Z on 6 April 2024
        {"Asia/Kathmandu", 504901800000},        // +5:30 to +5:45, 18:30Z on 31 December 1985
        {"Africa/Monrovia", 63593070000},        // -0:44:30 to 0:00, off the quarter hours, 1972
        {"UTC", 1704067200000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        setenv("TZ", row.zone, 1);
        tzset();
        const RealClock clock;
        // Every 7.3 s through two hours around the change, forwards, then back in big steps as
        // a clock set back does, then instants years apart.
        for (int64_t t = row.around_utc_ms - 3600000; t <= row.around_utc_ms + 3600000; t += 7300)
            ASSERT_EQ(clock.local_ms_at(t), converted(t)) << t;
        for (int64_t t = row.around_utc_ms + 3600000; t >= row.around_utc_ms - 3600000; t -= 899999)
            ASSERT_EQ(clock.local_ms_at(t), converted(t)) << t;
        for (int64_t t = -86400000LL * 400; t <= 86400000LL * 365 * 80; t += 86400000LL * 37 + 1234)
            ASSERT_EQ(clock.local_ms_at(t), converted(t)) << t;
        EXPECT_EQ(clock.local_ms_at(row.around_utc_ms - 1), converted(row.around_utc_ms - 1));
        EXPECT_EQ(clock.local_ms_at(row.around_utc_ms), converted(row.around_utc_ms));
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace
}  // namespace dlaunch::engine
