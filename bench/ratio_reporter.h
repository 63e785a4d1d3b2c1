#pragma once
// Prints each benchmark's throughput beside its anchor measured in the same run, as a ratio with
// its goal: these machines are shared and noisy, so only ratios are comparable between runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace dlaunch::bench {

struct Ratio {
    std::string label;
    std::string subject;  // benchmark name measured
    std::string anchor;   // benchmark name it is compared with; empty: goal is in MB/s
    double goal;          // least acceptable subject / anchor (or MB/s without an anchor)
};

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
    }

    // Prints the table; returns the number of ratios below their goal.
    int summarize(const std::vector<Ratio>& ratios) const {
        int missed = 0;
        std::printf("\n%-34s %12s %12s %7s %6s\n", "figure", "MB/s", "anchor MB/s", "ratio",
                    "goal");
        for (const Ratio& q : ratios) {
            const double s = rate(q.subject);
            if (q.anchor.empty()) {
                const bool ok = s / 1e6 >= q.goal;
                missed += ok ? 0 : 1;
                std::printf("%-34s %12.1f %12s %7s %5.0fMB/s %s\n", q.label.c_str(), s / 1e6, "-",
                            "-", q.goal, ok ? "ok" : "BELOW GOAL");
                continue;
            }
            const double a = rate(q.anchor);
            const double ratio = a > 0 ? s / a : 0;
            const bool ok = ratio >= q.goal;
            missed += ok ? 0 : 1;
            std::printf("%-34s %12.1f %12.1f %6.2fx %5.2fx %s\n", q.label.c_str(), s / 1e6, a / 1e6,
                        ratio, q.goal, ok ? "ok" : "BELOW GOAL");
        }
        return missed;
    }

  private:
    double rate(const std::string& name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0 : it->second;
    }
    std::map<std::string, double> rates_;
};

// The main of a benchmark program: runs everything, then prints the ratio table.
inline int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summarize(ratios);
    benchmark::Shutdown();
    return 0;
}

}  // namespace dlaunch::bench
