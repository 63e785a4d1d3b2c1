/*
 * Decides from two sets of start figures whether a candidate is halted, and writes the one-line
 * reason along with it. judge first puts both sets into text, then takes one of three ways (too
 * few starts, halt, no halt), and each way appends its own ending to that text. It keeps no state,
 * so equal figures and limits give an equal verdict.
 */
#include "publish/watch_rule.h"

#include <algorithm>
#include <cstdio>

namespace dlaunch::publish::watch {

namespace {

std::string percent(double rate) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f%%", rate * 100);
    return b;
}

std::string number(double x) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", x);
    return b;
}

std::string rate_text(std::optional<double> rate) {
    return rate ? percent(*rate) : "-";
}

}  // namespace

Verdict judge(const health::Figures& candidate, const health::Figures& base, const Limits& limits) {
    const double low = candidate.failed_interval().low;
    const double base_rate = base.failed_rate().value_or(0);
    // Both limits in one: low is above the greater exactly when it is above each. With the default
    // limits, a base rate of 0.3% gives max(1%, 0.6%) = 1%, and a base rate of 2% gives 4%.
    const double bar = std::max(limits.min_rate, limits.max_ratio * base_rate);
    std::string figures =
        "candidate " + std::to_string(candidate.starts) + " starts, " +
        std::to_string(candidate.failed()) + " failed (" + std::to_string(candidate.crashed) +
        " crashed, " + std::to_string(candidate.rolled_back) +
        " rolled back): " + rate_text(candidate.failed_rate()) + ", 95% interval from " +
        percent(low) + ", unknown ends " + rate_text(candidate.unknown_rate()) + "; base " +
        std::to_string(base.starts) + " starts, " + std::to_string(base.failed()) +
        " failed: " + rate_text(base.failed_rate()) + ", unknown ends " +
        rate_text(base.unknown_rate());
    Verdict v;
    if (candidate.starts < limits.min_starts) {
        v.why = figures + "; waiting for " + std::to_string(limits.min_starts) + " starts";
    } else if (low > bar) {
        v.halt = true;
        v.why = figures + "; " + percent(low) + " is above " + percent(limits.min_rate) +
                " and above " + number(limits.max_ratio) + " x " + percent(base_rate);
    } else {
        v.why = figures + "; " + percent(low) + " is not above " + percent(bar);
    }
    return v;
}

}  // namespace dlaunch::publish::watch
