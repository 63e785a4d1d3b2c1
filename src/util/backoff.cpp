#include "util/backoff.h"

#include <algorithm>
#include <random>

namespace dlaunch {

namespace {

double default_uniform() {
    static std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Backoff::Uniform g_uniform = &default_uniform;

}  // namespace

// With k = 2, a cap of 30000 and u = 0, plain is 4000 and the result 3200.
int64_t Backoff::delay_ms(int32_t k, int64_t cap_ms, double u) {
    const int64_t cap = std::max<int64_t>(cap_ms, 1);
    // 2^k passes any cap long before it overflows.
    const int64_t plain = k >= 30 ? cap : std::min(cap, base_ms << std::max(k, 0));
    const double factor = 0.8 + 0.4 * std::clamp(u, 0.0, 1.0);
    return static_cast<int64_t>(static_cast<double>(plain) * factor);
}

int64_t Backoff::next_ms(int64_t cap_ms) {
    return next_ms(cap_ms, g_uniform());
}

int64_t Backoff::next_ms(int64_t cap_ms, double u) {
    const int64_t d = delay_ms(k_, cap_ms, u);
    if (k_ < 30) ++k_;
    return d;
}

double Backoff::uniform() {
    return g_uniform();
}

void Backoff::set_uniform(Uniform u) {
    g_uniform = u ? u : &default_uniform;
}

}  // namespace dlaunch
