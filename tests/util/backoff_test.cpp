// The pause before the next attempt of something that retries without end.
#include "util/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace dlaunch {
namespace {

// The base is 1000 ms doubled k times and cut to the cap, then scaled by 0.8 + 0.4 * u. The jitter
// comes after the cap, so 30000 can become 36000. Fractions are dropped (1199.996 gives 1199), a
// negative k counts as 0, and a cap of 0 still waits 1 ms.
TEST(Backoff, DoublesFromOneSecondUpToTheCapAndJittersAfterIt) {
    struct Row {
        int32_t k;
        int64_t cap_ms;
        double u;
        int64_t expected_ms;
    } const rows[] = {
        {0, 30000, 0.5, 1000},     {1, 30000, 0.5, 2000},   {4, 30000, 0.5, 16000},
        {5, 30000, 0.5, 30000},    {40, 30000, 0.5, 30000}, {0, 30000, 0.0, 800},
        {0, 30000, 0.99999, 1199}, {9, 30000, 0.0, 24000},  {9, 30000, 1.0, 36000},
        {3, 5000, 0.5, 5000},      {0, 0, 0.5, 1},          {-1, 30000, 0.5, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "k=" << row.k << " cap=" << row.cap_ms << " u=" << row.u);
        EXPECT_EQ(Backoff::delay_ms(row.k, row.cap_ms, row.u), row.expected_ms);
    }
}

TEST(Backoff, CountsFailuresFromItsStartAndASuccessResetsIt) {
    // 0.5 makes the jitter factor exactly 1.
    Backoff::set_uniform([] { return 0.5; });
    Backoff b(1);
    EXPECT_EQ(b.next_ms(30000), 2000);
    EXPECT_EQ(b.next_ms(30000), 4000);
    EXPECT_EQ(b.next_ms(30000), 8000);
    b.reset();
    EXPECT_EQ(b.next_ms(30000), 2000);
    // A long run of failures must stay at the cap and not overflow the doubling.
    for (int i = 0; i < 100; ++i) b.next_ms(30000);
    EXPECT_EQ(b.next_ms(30000), 30000);
    // The test below needs the built-in random source back.
    Backoff::set_uniform(nullptr);
}

TEST(Backoff, AGivenDrawCountsAsOneFailureAndLeavesTheSourceAlone) {
    static int draws = 0;
    Backoff::set_uniform([] {
        ++draws;
        return 0.5;
    });
    Backoff b;
    EXPECT_EQ(b.next_ms(30000, 0.0), 800);
    EXPECT_EQ(b.next_ms(30000, 1.0), 2400);
    EXPECT_EQ(b.next_ms(30000), 4000);
    EXPECT_EQ(draws, 1);
    Backoff::set_uniform(nullptr);
}

TEST(Backoff, TheRealJitterStaysInItsBandAndSpreads) {
    int64_t low = INT64_MAX, high = 0;
    for (int i = 0; i < 2000; ++i) {
        Backoff b(5);
        const int64_t d = b.next_ms(30000);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    EXPECT_GE(low, 24000);
    EXPECT_LE(high, 36000);
    // Clients that failed together do not come back together.
    EXPECT_LT(low, 25000);
    // Each outer 1000 ms is a twelfth of the band, so 2000 even draws practically cannot miss it.
    EXPECT_GT(high, 35000);
}

}  // namespace
}  // namespace dlaunch
