#pragma once
// When the automatic watch halts a staged rollout: a pure decision over the figures of the
// candidate and of the base since the candidate became the candidate, so the rule is tested as a
// table and the loop (publish/watch.h) only reads, decides and acts.
#include <cstdint>
#include <string>

#include "publish/health_figures.h"

namespace dlaunch::publish::watch {

struct Limits {
    double max_ratio = 2;    // the candidate's failed-start rate against the base's
    double min_rate = 0.01;  // below this the candidate is never halted
    uint64_t min_starts = 200;
};

struct Verdict {
    bool halt = false;
    // The figures the decision rests on, and why it halts or not, on one line.
    std::string why;
};

// Halts when the candidate has at least min_starts starts and the low end of its failed-start
// rate's 95% interval is above both min_rate and max_ratio times the base's failed-start rate (0
// when the base had no start). Unknown ends are no failed starts: their rates are only shown.
Verdict judge(const health::Figures& candidate, const health::Figures& base, const Limits& limits);

}  // namespace dlaunch::publish::watch
