// The pauses between failed remote queries.
#include "boot/query_retry.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dlaunch {
namespace {

TEST(QueryRetry, ThreeQuickTriesThenDoublingFromTwoSecondsToTheCap) {
    // Pauses after failures 1, 2, ... with the middle draw (no jitter), a low and a high draw.
    struct Row {
        double u;
        // The cap bounds the pause before the jitter, so a pause can exceed it. For the eighth
        // failure the doubled 32000 is cut to 30000, then a draw of 1.0 adds a fifth and gives
        // 36000, while 0.0 takes a fifth off and gives 24000.
        int64_t cap_ms;
        int64_t expected[9];
    } const rows[] = {
        {0.5, 30000, {1000, 1000, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {0.0, 30000, {1000, 1000, 1000, 1600, 3200, 6400, 12800, 24000, 24000}},
        {1.0, 30000, {1000, 1000, 1000, 2400, 4800, 9600, 19200, 36000, 36000}},
        {0.5, 3000, {1000, 1000, 1000, 2000, 3000, 3000, 3000, 3000, 3000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "u=" << row.u << " cap=" << row.cap_ms);
        // The object counts failures from call to call, so each row starts with a fresh one.
        QueryRetry q;
        for (int64_t want : row.expected) EXPECT_EQ(q.next_ms(row.cap_ms, row.u), want);
    }
}

TEST(QueryRetry, DrawsFromBackoffsSourceOnlyPastTheQuickTries) {
    static int draws = 0;
    Backoff::set_uniform([] {
        ++draws;
        return 0.0;
    });
    QueryRetry q;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.next_ms(30000), 1000);
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(q.next_ms(30000), 1600);
    EXPECT_EQ(draws, 1);
    // The source is shared by the process, so the stub is taken out before another test can draw
    // from it.
    Backoff::set_uniform(nullptr);
}

}  // namespace
}  // namespace dlaunch
