/*
 * Fills a buffer with exactly n bytes from a seeded xorshift generator, as code-like words or as
 * noise.
 */
#include "support/payload.h"

#include <iterator>

namespace dlaunch::test {

Bytes payload(size_t n, bool compressible, uint64_t seed) {
    static const char* words[] = {"return ", "int ", "player", ".hp",   " = ", "if (",  ") {\n",
                                  "}\n",     "for ", "  ",     "item_", "0x",  "false", ";\n"};
    Bytes out;
    out.reserve(n);
    // Adding 1 keeps seed 0 from starting at zero, a state xorshift never leaves.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (compressible) {
            const char* w = words[x % std::size(words)];
            // The last word is cut off where n is reached.
            for (; *w && out.size() < n; ++w) out.push_back(static_cast<uint8_t>(*w));
        } else {
            out.push_back(static_cast<uint8_t>(x >> 24));
        }
    }
    return out;
}

}  // namespace dlaunch::test
