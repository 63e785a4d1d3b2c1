// A few functions more in the sample's assembly: the same game as a later build with a small
// code change, for the patch-size figure of a code edit. They are linked in, never called.
#include <cstdint>

namespace bench_edit {

__attribute__((used)) uint64_t mix_score(uint64_t a, uint64_t b) {
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ b;
    for (int i = 0; i < 7; ++i) h = (h << 13 | h >> 51) * 31 + static_cast<uint64_t>(i);
    return h;
}

__attribute__((used)) int clamp_level(int level, int cap) {
    return level < 1 ? 1 : level > cap ? cap : level;
}

__attribute__((used)) double reward(double base, int streak) {
    double r = base;
    for (int i = 0; i < streak && i < 10; ++i) r *= 1.05;
    return r;
}

}  // namespace bench_edit
