// ByteArray reads and writes against memcpy of the same bytes.
#include <cstring>

#include "ratio_reporter.h"
#include "util/byte_array.h"

namespace {

using dlaunch::ByteArray;
using dlaunch::Bytes;

constexpr int32_t kSize = 16 << 20;

Bytes pattern() {
    Bytes b(kSize);
    for (int32_t i = 0; i < kSize; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
}

void BM_memcpy(benchmark::State& state) {
    const Bytes src = pattern();
    Bytes dst(kSize);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_readInt(benchmark::State& state) {
    ByteArray b(0);
    b.setBytes(pattern());
    for (auto _ : state) {
        b.pos = 0;
        int32_t sum = 0;
        for (int32_t i = 0; i < kSize / 4; ++i) sum += b.readInt();
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_writeInt(benchmark::State& state) {
    ByteArray b(kSize);
    for (auto _ : state) {
        b.clear();
        for (int32_t i = 0; i < kSize / 4; ++i) b.writeInt(i);
        benchmark::DoNotOptimize(b.getSource()->data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_writeBytes(benchmark::State& state) {
    const Bytes src = pattern();
    ByteArray b(kSize);
    for (auto _ : state) {
        b.clear();
        b.writeBytes(src, 0, kSize);
        benchmark::DoNotOptimize(b.getSource()->data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_readBytes_(benchmark::State& state) {
    ByteArray b(0);
    b.setBytes(pattern());
    Bytes dst(kSize);
    for (auto _ : state) {
        b.pos = 0;
        b.readBytes_(dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_memcpy);
BENCHMARK(BM_readInt);
BENCHMARK(BM_writeInt);
BENCHMARK(BM_writeBytes);
BENCHMARK(BM_readBytes_);

}  // namespace

int main(int argc, char** argv) {
    return dlaunch::bench::run_with_ratios(
        argc, argv,
        {
            {"writeBytes vs memcpy", "BM_writeBytes", "BM_memcpy", 0.9},
            {"readBytes_ vs memcpy", "BM_readBytes_", "BM_memcpy", 0.9},
            {"readInt, big-endian", "BM_readInt", "", 1000},
            {"writeInt, big-endian", "BM_writeInt", "", 1000},
        });
}
