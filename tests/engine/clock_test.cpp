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

}  // namespace
}  // namespace dlaunch::engine
