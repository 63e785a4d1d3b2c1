// The automatic halt's rule: the start count it waits for, the bar of the base's rate against
// the floor, unknown ends, and a base without failures or without starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "publish/watch_rule.h"

namespace dlaunch::publish::watch {
namespace {

using ::testing::HasSubstr;

// Checks the halt decision as a plain calculation, with no server or files. starts() turns a few
// counts into the figures of one release, judge() weighs a candidate's figures against a base's
// under the given limits, and each case compares the verdict's halt flag and its explanation. To
// halt, the candidate needs enough starts, and the low end of its failure rate must lie above both
// the floor and the ratio times the base's rate.
health::Figures starts(uint64_t n, uint64_t crashed, uint64_t unknown = 0,
                       uint64_t rolled_back = 0) {
    health::Figures f;
    f.starts = n;
    f.crashed = crashed;
    f.ended_unknown = unknown;
    f.rolled_back = rolled_back;
    // Healthy is what remains: starts(400, 2, 300) leaves 98. The counts are unsigned, so their
    // sum must not exceed n or this wraps to a huge number.
    f.healthy = n - crashed - unknown - rolled_back;
    return f;
}

TEST(WatchRule, HaltsOnlyWhenTheLowEndOfTheCandidatesRateClearsBothBars) {
    // With these, 20 failures in 200 starts give a low end of 6.57%, as in a 95% Wilson interval.
    // That clears 2 x 3% but not 2 x 4%; a ratio of 1.5 brings the second bar down to 6%.
    const Limits defaults;  // ratio 2, floor 1%, 200 starts
    struct Case {
        const char* name;
        health::Figures candidate, base;
        Limits limits;
        bool halt;
        const char* says;
    } const cases[] = {
        {"199 starts, every one crashed", starts(199, 199), starts(100, 0), defaults, false,
         "waiting for 200 starts"},
        {"200 starts, every one crashed", starts(200, 200), starts(100, 0), defaults, true, ""},
        // 20 of 200: the interval starts at 6.57%.
        {"above twice the base's 3%", starts(200, 20), starts(100, 3), defaults, true,
         "6.57% is above 1.00% and above 2 x 3.00%"},
        {"below twice the base's 4%", starts(200, 20), starts(100, 4), defaults, false,
         "6.57% is not above 8.00%"},
        {"a ratio of 1.5 over the base's 4%",
         starts(200, 20),
         starts(100, 4),
         {1.5, 0.01, 200},
         true,
         ""},
        {"a base without failures: the floor decides", starts(200, 20), starts(1000, 0), defaults,
         true, ""},
        {"a floor of 10% above the interval",
         starts(200, 20),
         starts(1000, 0),
         {2, 0.1, 200},
         false,
         "is not above 10.00%"},
        {"a base without starts", starts(200, 20), starts(0, 0), defaults, true,
         "base 0 starts, 0 failed: -"},
        {"4 of 1000 is under the floor", starts(1000, 4), starts(1000, 0), defaults, false, ""},
        {"roll-backs are failed starts", starts(200, 0, 0, 20), starts(100, 0), defaults, true,
         "0 crashed, 20 rolled back"},
        {"unknown ends alone, every start", starts(200, 0, 200), starts(100, 0), defaults, false,
         "unknown ends 100.00%"},
        {"unknown ends beside a few crashes", starts(400, 2, 300), starts(400, 1, 10), defaults,
         false, "unknown ends 75.00%; base 400 starts, 1 failed: 0.25%, unknown ends 2.50%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = judge(c.candidate, c.base, c.limits);
        EXPECT_EQ(v.halt, c.halt) << v.why;
        EXPECT_THAT(v.why, HasSubstr(c.says));
        // The explanation must name the candidate's counts in each case, also while it is still
        // waiting for starts. Roll-backs count as failed, but unknown ends do not: 300 of them in
        // 400 starts are reported as 75% and cause no halt.
        EXPECT_THAT(v.why,
                    HasSubstr("candidate " + std::to_string(c.candidate.starts) + " starts, " +
                              std::to_string(c.candidate.failed()) + " failed"));
    }
}

}  // namespace
}  // namespace dlaunch::publish::watch
