#pragma once
// Proleptic Gregorian calendar arithmetic for the UTC times the system reads (envelope expiries,
// HTTP dates). Pure; safe on any thread.
#include <cstdint>

namespace dlaunch::civil_date {

// Days since 1970-01-01 of year y, month m (1-12), day d (H. Hinnant's days_from_civil).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The days of month m (1-12) of year y.
constexpr int32_t days_in_month(int64_t y, int32_t m) {
    constexpr int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace dlaunch::civil_date
