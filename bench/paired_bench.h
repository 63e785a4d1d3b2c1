#pragma once
// Benchmark figures beside their anchors measured in the same run. The machines are shared and
// noisy, so a subject and its anchor run in turn on every iteration (both see the same load),
// each benchmark is repeated, and a table at the end prints the medians with their goals: a
// least ratio subject/anchor, a least absolute rate, or none.
//
// A benchmark program registers its benchmarks with DLAUNCH_PAIRED_BENCH, has each call
// paired() or solo() with the bytes one run handles, and hands its rows to run() from main.
// Where one subject meets several anchors (or several subjects one anchor), in_turn() runs all
// of them in turn and print_turn_table() prints one row per pair.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dlaunch::bench {

inline constexpr int kRepetitions = 5;

// Manual time (the subject's alone), repeated; only the aggregates are printed.
#define DLAUNCH_PAIRED_BENCH(fn)                      \
    BENCHMARK(fn)                                     \
        ->UseManualTime()                             \
        ->Repetitions(::dlaunch::bench::kRepetitions) \
        ->ReportAggregatesOnly(true)                  \
        ->MinTime(0.2)

inline double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the subject and its anchor in turn on every iteration (alternating which goes first), so
// both see the same machine load; the benchmark's own time is the subject's, and the anchor's
// rate and the ratio subject/anchor are counters beside it. bytes: what one run of either
// handles.
inline void paired(benchmark::State& state, size_t bytes, const std::function<void()>& subject,
                   const std::function<void()>& anchor) {
    double subject_s = 0, anchor_s = 0;
    bool anchor_first = false;
    for (auto _ : state) {
        double s, a;
        if (anchor_first) {
            a = seconds_of(anchor);
            s = seconds_of(subject);
        } else {
            s = seconds_of(subject);
            a = seconds_of(anchor);
        }
        anchor_first = !anchor_first;
        state.SetIterationTime(s);
        subject_s += s;
        anchor_s += a;
    }
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["MB/s"] = total / subject_s / 1e6;
    state.counters["anchor_MB/s"] = total / anchor_s / 1e6;
    state.counters["ratio"] = anchor_s / subject_s;
}

// The subject alone, for a figure whose goal is an absolute rate.
inline void solo(benchmark::State& state, size_t bytes, const std::function<void()>& subject) {
    double subject_s = 0;
    for (auto _ : state) {
        const double s = seconds_of(subject);
        state.SetIterationTime(s);
        subject_s += s;
    }
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["MB/s"] = total / subject_s / 1e6;
}

// One program of a round that in_turn measures. key names its counters: keep it short, it is a
// column heading.
struct Variant {
    std::string key;
    std::function<void()> run;
};

// Runs every variant once per iteration, in turn, starting each call with the next one, so all
// of them see the same machine load and none is always first. The benchmark's own time is the
// first variant's. Counters: <key> the MB/s of each variant, <a>/<b> the ratio of a's rate to
// b's for each a listed before b. bytes: what one run of any of them handles.
inline void in_turn(benchmark::State& state, size_t bytes, std::span<const Variant> variants) {
    static size_t rotation = 0;
    const size_t n = variants.size();
    std::vector<double> seconds(n, 0.0);
    std::vector<double> now(n, 0.0);
    for (auto _ : state) {
        const size_t first = rotation++ % n;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (first + k) % n;
            now[i] = seconds_of(variants[i].run);
            seconds[i] += now[i];
        }
        if (n) state.SetIterationTime(now[0]);
    }
    if (state.iterations() == 0 || n == 0) return;
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    for (size_t i = 0; i < n; ++i) {
        state.counters[variants[i].key] = total / seconds[i] / 1e6;
        for (size_t j = i + 1; j < n; ++j)
            state.counters[variants[i].key + "/" + variants[j].key] = seconds[j] / seconds[i];
    }
}

// The console output, plus the medians of each benchmark's counters over its repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            auto& m = median[r.run_name.function_name];
            for (const auto& [name, c] : r.counters) m[name] = c.value;
        }
    }
    std::map<std::string, std::map<std::string, double>> median;
};

// One line of the final table.
struct Row {
    const char* name;
    const char* fn;           // the benchmark function's name
    const char* anchor = "";  // its label; empty: the row has no anchor
    double goal = 0;          // least ratio subject/anchor; 0: none
    double min_mb_s = 0;      // least MB/s of the subject; 0: none
};

// Prints the table of the rows that ran; returns whether each of their goals was met.
// subject: the heading of the first column.
inline bool print_table(const RecordingReporter& reporter, std::span<const Row> rows,
                        const char* subject) {
    int width = 20;
    for (const Row& row : rows) width = std::max(width, static_cast<int>(std::strlen(row.name)));
    std::printf(
        "\nMB/s (10^6 bytes of payload per second): medians of %d repetitions; ratio: median of"
        " the\nper-repetition ratios, %s and anchor running in turn\n",
        kRepetitions, subject);
    std::printf("%-*s %10s   %-12s %10s %7s  %s\n", width, subject, "MB/s", "anchor", "MB/s",
                "ratio", "goal");
    auto counter = [](const std::map<std::string, double>& m, const char* name) {
        const auto it = m.find(name);
        return it == m.end() ? std::optional<double>() : std::optional<double>(it->second);
    };
    bool all = true;
    for (const Row& row : rows) {
        const auto it = reporter.median.find(row.fn);
        if (it == reporter.median.end()) continue;  // filtered out
        const auto& m = it->second;
        const double rate = counter(m, "MB/s").value_or(0);
        const auto anchor_rate = counter(m, "anchor_MB/s");
        const auto ratio = counter(m, "ratio");
        // Plain buffers: GCC 12 at -O3 reports a false -Wrestrict for small std::string edits.
        char goal[64] = "";
        size_t n = 0;
        auto append = [&](const char* text, double v) {
            const int w = std::snprintf(goal + n, sizeof goal - n, text, n ? ", " : "", v);
            if (w > 0) n = std::min(sizeof goal - 1, n + static_cast<size_t>(w));
        };
        bool ok = true;
        if (row.goal > 0) {
            ok = ok && ratio.value_or(0) >= row.goal;
            append("%s>= %.2f", row.goal);
        }
        if (row.min_mb_s > 0) {
            ok = ok && rate >= row.min_mb_s;
            append("%s>= %.0f MB/s", row.min_mb_s);
        }
        std::snprintf(goal + n, sizeof goal - n, "%s", n == 0 ? "-" : ok ? " ok" : " MISSED");
        all = all && ok;
        char anchor_col[32] = "-", ratio_col[32] = "-";
        if (anchor_rate) std::snprintf(anchor_col, sizeof anchor_col, "%.0f", *anchor_rate);
        if (ratio) std::snprintf(ratio_col, sizeof ratio_col, "%.2f", *ratio);
        std::printf("%-*s %10.0f   %-12s %10s %7s  %s\n", width, row.name, rate,
                    *row.anchor ? row.anchor : "-", anchor_col, ratio_col, goal);
    }
    std::printf(all ? "all goals met\n" : "some goals missed\n");
    return all;
}

// One line of a table of in_turn benchmarks: a subject variant against an anchor variant, or
// against a fixed rate of items per second when anchor_key is empty. The rates are printed as
// items per second and MB/s.
struct TurnRow {
    const char* name;
    const char* fn;          // the benchmark function's name
    const char* key;         // the subject's variant
    const char* anchor;      // the anchor's label
    const char* anchor_key;  // its variant; empty: the fixed rate below
    double anchor_items_s = 0;
    double goal = 0;  // least ratio subject/anchor; 0: none
    size_t item_bytes = 1;
};

// Prints the rows whose benchmark ran; a row whose anchor did not run (a missing program) says
// so and counts as met. Returns whether each goal was met. items: what an item is ("files").
inline bool print_turn_table(const RecordingReporter& reporter, std::span<const TurnRow> rows,
                             const char* subject, const char* items) {
    int width = 20, anchor_width = 12;
    for (const TurnRow& row : rows) {
        width = std::max(width, static_cast<int>(std::strlen(row.name)));
        anchor_width = std::max(anchor_width, static_cast<int>(std::strlen(row.anchor)));
    }
    std::printf(
        "\nMB/s (10^6 bytes of payload per second) and %s/s: medians of %d repetitions; ratio:"
        " median of\nthe per-repetition ratios of the rates, all variants running in turn\n",
        items, kRepetitions);
    char per_s[32];
    std::snprintf(per_s, sizeof per_s, "%s/s", items);
    std::printf("%-*s %9s %9s   %-*s %9s %9s %7s  %s\n", width, subject, per_s, "MB/s",
                anchor_width, "against", per_s, "MB/s", "ratio", "goal");
    auto counter = [](const std::map<std::string, double>& m, const std::string& name) {
        const auto it = m.find(name);
        return it == m.end() ? std::optional<double>() : std::optional<double>(it->second);
    };
    bool all = true;
    for (const TurnRow& row : rows) {
        const auto it = reporter.median.find(row.fn);
        if (it == reporter.median.end()) continue;  // filtered out
        const auto& m = it->second;
        const double to_items = 1e6 / static_cast<double>(row.item_bytes);
        const double rate = counter(m, row.key).value_or(0);
        std::optional<double> anchor_rate, ratio;
        if (*row.anchor_key) {
            anchor_rate = counter(m, row.anchor_key);
            ratio = counter(m, std::string(row.key) + "/" + row.anchor_key);
            if (!ratio) {
                if (const auto inverse = counter(m, std::string(row.anchor_key) + "/" + row.key))
                    ratio = 1 / *inverse;
            }
        } else {
            anchor_rate = row.anchor_items_s / to_items;
            ratio = rate * to_items / row.anchor_items_s;
        }
        char goal[48] = "-";
        if (!anchor_rate) {
            std::snprintf(goal, sizeof goal, "anchor missing");
        } else if (row.goal > 0) {
            const bool ok = ratio.value_or(0) >= row.goal;
            all = all && ok;
            std::snprintf(goal, sizeof goal, ">= %.3f %s", row.goal, ok ? "ok" : "MISSED");
        }
        char anchor_items[32] = "-", anchor_mb[32] = "-", ratio_col[32] = "-";
        if (anchor_rate) {
            std::snprintf(anchor_items, sizeof anchor_items, "%.1f", *anchor_rate * to_items);
            std::snprintf(anchor_mb, sizeof anchor_mb, "%.0f", *anchor_rate);
        }
        if (ratio) std::snprintf(ratio_col, sizeof ratio_col, "%.3f", *ratio);
        std::printf("%-*s %9.1f %9.0f   %-*s %9s %9s %7s  %s\n", width, row.name, rate * to_items,
                    rate, anchor_width, row.anchor, anchor_items, anchor_mb, ratio_col, goal);
    }
    std::printf(all ? "all goals met\n" : "some goals missed\n");
    return all;
}

namespace detail {

// The value of --name=value or --name among the arguments; the last one counts.
inline std::optional<std::string_view> flag(int argc, char** argv, std::string_view name) {
    std::optional<std::string_view> value;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!a.starts_with("--") || !a.substr(2).starts_with(name)) continue;
        a.remove_prefix(2 + name.size());
        if (a.empty())
            value = "true";
        else if (a.front() == '=')
            value = a.substr(1);
    }
    return value;
}

inline bool truthy(std::string_view v) {
    return v == "true" || v == "yes" || v == "1" || v == "t" || v == "y" || v == "TRUE" ||
           v == "True";
}

}  // namespace detail

// The main of a paired benchmark program: runs the benchmarks (after preamble, when given),
// then prints the table (run: of Rows; run_with: whatever `table` prints). Honours
// --benchmark_counters_tabular and --benchmark_color as the default reporter would; the goals
// are reported, not turned into the exit status.
inline int run_with(int argc, char** argv,
                    const std::function<void(const RecordingReporter&)>& table,
                    const std::function<void()>& preamble = {}) {
    const bool tabular =
        detail::truthy(detail::flag(argc, argv, "benchmark_counters_tabular").value_or("false"));
    const std::string_view color = detail::flag(argc, argv, "benchmark_color").value_or("auto");
    const bool colored = color == "auto" ? isatty(STDOUT_FILENO) != 0 : detail::truthy(color);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (preamble) preamble();

    using CR = benchmark::ConsoleReporter;
    RecordingReporter reporter(static_cast<CR::OutputOptions>((colored ? CR::OO_Color : 0) |
                                                              (tabular ? CR::OO_Tabular : 0)));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    table(reporter);
    return 0;
}

inline int run(int argc, char** argv, std::span<const Row> rows, const char* subject,
               const std::function<void()>& preamble = {}) {
    return run_with(
        argc, argv, [&](const RecordingReporter& r) { print_table(r, rows, subject); }, preamble);
}

}  // namespace dlaunch::bench
