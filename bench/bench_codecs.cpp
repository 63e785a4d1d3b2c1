// The byte codecs against their anchors, measured in the same run on the same buffers:
// byte_decode / byte_encode against raw libdeflate gunzip / gzip of the same stream at the same
// level, md5_bytes against OpenSSL MD5 alone, the XOR pass against memcpy of the same bytes.
// The machines are shared and noisy, so the goals are ratios, printed in a table at the end.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/eutil.h"
#include "util/gzip.h"

namespace {

using dlaunch::Bytes;
using dlaunch::Eutil;

// A deterministic stand-in for a downloaded module: source-like text (identifiers drawn with a
// skewed frequency, keywords, numbers, indentation) interleaved with binary tables (growing
// ids and offsets, small type codes, a few noisy bytes), in 64 KiB runs.
Bytes make_payload(size_t n) {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> words;
    static const char* syllables[] = {"ka",  "ren", "to", "shi", "mo", "ra", "get", "set", "hp",
                                      "map", "npc", "sk", "buf", "id", "lv", "ex",  "on",  "at"};
    for (int i = 0; i < 1500; ++i) {
        std::string w;
        const int parts = 1 + static_cast<int>(next() % 3);
        for (int p = 0; p < parts; ++p) w += syllables[next() % std::size(syllables)];
        if (next() % 4 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        words.push_back(w);
    }
    static const char* keywords[] = {"public ", "static ", "void ", "int ",  "return ", "if (",
                                     "else ",   "for (",   "new ",  "this.", "null",    "true"};
    static const char* punct[] = {" = ", "(", ");\n", ") {\n", "}\n", ", ", ".", " + ", ";\n"};
    Bytes out;
    out.reserve(n);
    std::vector<std::string> recent(32, "\n");
    uint32_t id = 1000, offset = 0;
    while (out.size() < n) {
        const size_t run_end = std::min(n, out.size() + (64 << 10));
        const bool text = next() % 5 < 3;
        while (out.size() < run_end) {
            if (text) {
                std::string line;
                if (next() % 5 < 2) {
                    line = recent[next() % recent.size()];  // code repeats itself
                } else {
                    line.assign(4 * (next() % 4), ' ');
                    for (int t = static_cast<int>(next() % 6) + 2; t > 0; --t) {
                        const uint64_t r = next();
                        if (r % 5 == 0) line += keywords[(r >> 8) % std::size(keywords)];
                        // Cubing skews the pick toward the first words, as in real code.
                        const uint64_t u = (r >> 16) % 1500;
                        line += words[u * u / 1500 * u / 1500];
                        if (r % 7 == 0) line += std::to_string((r >> 32) % 1000);
                        line += punct[(r >> 40) % std::size(punct)];
                    }
                    line += '\n';
                    recent[next() % recent.size()] = line;
                }
                for (char c : line) {
                    if (out.size() == run_end) break;
                    out.push_back(static_cast<uint8_t>(c));
                }
            } else {
                uint8_t rec[16];
                id += 1 + static_cast<uint32_t>(next() % 3);
                offset += 8 + static_cast<uint32_t>(next() % 64);
                const uint64_t r = next();
                std::memcpy(rec, &id, 4);
                std::memcpy(rec + 4, &offset, 4);
                rec[8] = static_cast<uint8_t>(r % 12);
                rec[9] = 0;
                rec[10] = static_cast<uint8_t>((r >> 8) % 3);
                rec[11] = 0;
                rec[12] = static_cast<uint8_t>((r >> 16) % 40);  // a token from a small table
                rec[13] = 0;
                std::memcpy(rec + 14, &r, 2);  // a hash: noise
                for (uint8_t b : rec) {
                    if (out.size() == run_end) break;
                    out.push_back(b);
                }
            }
        }
    }
    return out;
}

struct Data {
    Bytes payload = make_payload(8 << 20);
    Bytes stream = Eutil::compress(payload);        // gzip
    Bytes container = Eutil::byte_encode(payload);  // gzip, scrambled
};

const Data& data() {
    static const Data d;
    return d;
}

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the codec and its anchor in turn on every iteration (alternating which goes first), so
// both see the same machine load; the benchmark's own time is the codec's, and the anchor's
// rate and the ratio codec/anchor are counters beside it.
void paired(benchmark::State& state, size_t bytes, const std::function<void()>& codec,
            const std::function<void()>& anchor) {
    double codec_s = 0, anchor_s = 0;
    bool anchor_first = false;
    for (auto _ : state) {
        double c, a;
        if (anchor_first) {
            a = seconds_of(anchor);
            c = seconds_of(codec);
        } else {
            c = seconds_of(codec);
            a = seconds_of(anchor);
        }
        anchor_first = !anchor_first;
        state.SetIterationTime(c);
        codec_s += c;
        anchor_s += a;
    }
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["MB/s"] = total / codec_s / 1e6;
    state.counters["anchor_MB/s"] = total / anchor_s / 1e6;
    state.counters["ratio"] = anchor_s / codec_s;
}

// byte_decode of the container against raw libdeflate gunzip of its gzip stream into a buffer
// that is already there.
void BM_byte_decode(benchmark::State& state) {
    const Data& d = data();
    libdeflate_decompressor* z = libdeflate_alloc_decompressor();
    Bytes out(d.payload.size());
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.container)); },
        [&] {
            if (libdeflate_gzip_decompress(z, d.stream.data(), d.stream.size(), out.data(),
                                           out.size(), nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("raw gunzip failed");
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    libdeflate_free_decompressor(z);
}

// The same against raw gunzip into a new array, which any decode returning its content pays
// for: the difference to the row above is the output's allocation and zero fill.
void BM_byte_decode_new(benchmark::State& state) {
    const Data& d = data();
    libdeflate_decompressor* z = libdeflate_alloc_decompressor();
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.container)); },
        [&] {
            Bytes out(d.payload.size());
            if (libdeflate_gzip_decompress(z, d.stream.data(), d.stream.size(), out.data(),
                                           out.size(), nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("raw gunzip failed");
            benchmark::DoNotOptimize(out.data());
        });
    libdeflate_free_decompressor(z);
}

// byte_encode against raw libdeflate gzip at the same level.
void BM_byte_encode(benchmark::State& state) {
    const Data& d = data();
    libdeflate_compressor* z = libdeflate_alloc_compressor(dlaunch::gzip::level);
    Bytes out(libdeflate_gzip_compress_bound(z, d.payload.size()));
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_encode(d.payload)); },
        [&] {
            if (libdeflate_gzip_compress(z, d.payload.data(), d.payload.size(), out.data(),
                                         out.size()) == 0)
                state.SkipWithError("raw gzip failed");
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    libdeflate_free_compressor(z);
}

// md5_bytes against OpenSSL MD5 with a fetched digest and a reused context.
void BM_md5_bytes(benchmark::State& state) {
    const Data& d = data();
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::md5_bytes(d.payload)); },
        [&] {
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, d.payload.data(), d.payload.size());
            EVP_DigestFinal_ex(ctx, digest, &len);
            benchmark::DoNotOptimize(digest);
        });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// The XOR pass in place over the buffer (as on an asset archive) against memcpy of the bytes.
void BM_mima(benchmark::State& state) {
    const Data& d = data();
    Bytes b = d.payload, out(d.payload.size());
    const auto n = static_cast<int32_t>(b.size());
    paired(
        state, b.size(),
        [&] {
            Eutil::mima(b, nullptr, b, 0, n, 3);
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(out.data(), d.payload.data(), out.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
}

// The XOR pass into a new array, as byte_decode runs it, against memcpy of the bytes.
void BM_decrypt(benchmark::State& state) {
    const Data& d = data();
    Bytes out(d.payload.size());
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::decrypt(d.payload)); },
        [&] {
            std::memcpy(out.data(), d.payload.data(), out.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
}

// The medians of each benchmark's counters over its repetitions.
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

#define CODEC_BENCH(fn) \
    BENCHMARK(fn)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.2)
CODEC_BENCH(BM_byte_decode);
CODEC_BENCH(BM_byte_decode_new);
CODEC_BENCH(BM_byte_encode);
CODEC_BENCH(BM_md5_bytes);
CODEC_BENCH(BM_mima);
CODEC_BENCH(BM_decrypt);

}  // namespace

int main(int argc, char** argv) {
    bool tabular = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--benchmark_counters_tabular=true") tabular = true;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const Data& d = data();
    std::printf("payload %zu bytes, gzip level %d -> %zu bytes (%.2fx)\n", d.payload.size(),
                dlaunch::gzip::level, d.stream.size(),
                static_cast<double>(d.payload.size()) / static_cast<double>(d.stream.size()));

    using OO = benchmark::ConsoleReporter::OutputOptions;
    RecordingReporter reporter(tabular ? static_cast<OO>(benchmark::ConsoleReporter::OO_Defaults |
                                                         benchmark::ConsoleReporter::OO_Tabular)
                                       : benchmark::ConsoleReporter::OO_Defaults);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const struct {
        const char* name;
        const char* fn;
        const char* anchor;
        double goal;  // 0: shown, no goal
    } rows[] = {
        {"byte_decode", "BM_byte_decode", "raw gunzip", 0.9},
        {"byte_decode", "BM_byte_decode_new", "  new array", 0},
        {"byte_encode", "BM_byte_encode", "raw gzip", 0.9},
        {"md5_bytes", "BM_md5_bytes", "OpenSSL MD5", 0.95},
        {"mima (in place)", "BM_mima", "memcpy", 1.0},
        {"decrypt (new array)", "BM_decrypt", "memcpy", 0},
    };
    std::printf(
        "\nMB/s (10^6 bytes of payload per second): medians of 5 repetitions; ratio: median of"
        " the\nper-repetition ratios, codec and anchor running in turn\n");
    std::printf("%-20s %10s   %-12s %10s %7s  %s\n", "codec", "MB/s", "anchor", "MB/s", "ratio",
                "goal");
    bool all = true;
    for (const auto& row : rows) {
        const auto it = reporter.median.find(row.fn);
        if (it == reporter.median.end()) continue;  // filtered out
        auto& m = it->second;
        const double ratio = m["ratio"];
        std::string goal = "-";
        if (row.goal > 0) {
            const bool ok = ratio >= row.goal;
            all = all && ok;
            char buf[32];
            std::snprintf(buf, sizeof buf, ">= %.2f %s", row.goal, ok ? "ok" : "MISSED");
            goal = buf;
        }
        std::printf("%-20s %10.0f   %-12s %10.0f %7.2f  %s\n", row.name, m["MB/s"], row.anchor,
                    m["anchor_MB/s"], ratio, goal.c_str());
    }
    std::printf(all ? "all goals met\n" : "some goals missed\n");
    return 0;
}
