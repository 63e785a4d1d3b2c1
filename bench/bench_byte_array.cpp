// ByteArray reads and writes of a large buffer. The block copies run in turn with memcpy of the
// same 16 MiB and must keep up with it; the big-endian int loops have a least rate instead, and
// readInt shows memcpy of the same bytes beside it for reference.
#include <cstring>
#include <functional>

#include "paired_bench.h"
#include "util/byte_array.h"

namespace {

using dlaunch::ByteArray;
using dlaunch::Bytes;
using dlaunch::bench::paired;
using dlaunch::bench::solo;

constexpr int32_t kSize = 16 << 20;

Bytes pattern() {
    Bytes b(kSize);
    for (int32_t i = 0; i < kSize; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
}

// memcpy of the pattern into a buffer that is already there: the anchor of each figure.
class Memcpy {
  public:
    void operator()() {
        std::memcpy(dst_.data(), src_.data(), kSize);
        benchmark::DoNotOptimize(dst_.data());
        benchmark::ClobberMemory();
    }

  private:
    Bytes src_ = pattern();
    Bytes dst_ = Bytes(kSize);
};

void BM_writeBytes(benchmark::State& state) {
    const Bytes src = pattern();
    ByteArray b(kSize);
    Memcpy anchor;
    paired(
        state, kSize,
        [&] {
            b.clear();
            b.writeBytes(src, 0, kSize);
            benchmark::DoNotOptimize(b.getSource()->data());
            benchmark::ClobberMemory();
        },
        std::ref(anchor));
}

void BM_readBytes_(benchmark::State& state) {
    ByteArray b(0);
    b.setBytes(pattern());
    Bytes dst(kSize);
    Memcpy anchor;
    paired(
        state, kSize,
        [&] {
            b.pos = 0;
            b.readBytes_(dst);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        },
        std::ref(anchor));
}

void BM_readInt(benchmark::State& state) {
    ByteArray b(0);
    b.setBytes(pattern());
    Memcpy anchor;
    paired(
        state, kSize,
        [&] {
            b.pos = 0;
            int32_t sum = 0;
            for (int32_t i = 0; i < kSize / 4; ++i) sum += b.readInt();
            benchmark::DoNotOptimize(sum);
        },
        std::ref(anchor));
}

void BM_writeInt(benchmark::State& state) {
    ByteArray b(kSize);
    solo(state, kSize, [&] {
        b.clear();
        for (int32_t i = 0; i < kSize / 4; ++i) b.writeInt(i);
        benchmark::DoNotOptimize(b.getSource()->data());
        benchmark::ClobberMemory();
    });
}

DLAUNCH_PAIRED_BENCH(BM_writeBytes);
DLAUNCH_PAIRED_BENCH(BM_readBytes_);
DLAUNCH_PAIRED_BENCH(BM_readInt);
DLAUNCH_PAIRED_BENCH(BM_writeInt);

}  // namespace

int main(int argc, char** argv) {
    static const dlaunch::bench::Row rows[] = {
        {"writeBytes", "BM_writeBytes", "memcpy", 0.9},
        {"readBytes_", "BM_readBytes_", "memcpy", 0.9},
        {"readInt, big-endian", "BM_readInt", "memcpy", 0, 1000},
        {"writeInt, big-endian", "BM_writeInt", "", 0, 1000},
    };
    return dlaunch::bench::run(argc, argv, rows, "call");
}
