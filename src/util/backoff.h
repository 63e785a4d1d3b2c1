#pragma once
// Backoff: the pause before the next attempt of something that retries without end, so a
// server that is down is not hammered and a crowd of clients does not come back in step.
// Delay k (k failures before this one) is min(cap, 1 s x 2^k) times a uniform factor in
// [0.8, 1.2], the jitter applied after the cap. A success resets it. Pure arithmetic on the
// caller's clock; not thread-safe.
#include <cstdint>

namespace dlaunch {

class Backoff {
  public:
    static constexpr int64_t base_ms = 1000;

    // Starts as if `first_k` failures had been paced already.
    explicit Backoff(int32_t first_k = 0) : first_k_(first_k), k_(first_k) {}

    // The delay of attempt k with the jitter draw u in [0, 1): u = 0 gives the shortest (0.8x),
    // u near 1 the longest (1.2x). A cap below 1 ms is taken as 1 ms.
    static int64_t delay_ms(int32_t k, int64_t cap_ms, double u);

    // The delay after one more failure, and counts it; the second form takes the jitter draw
    // (for a caller with a generator of its own, such as a simulation that must repeat).
    int64_t next_ms(int64_t cap_ms);
    int64_t next_ms(int64_t cap_ms, double u);
    void reset() { k_ = first_k_; }

    // The source of the jitter: uniform in [0, 1). Tests replace it to pin the draw; null
    // restores the default (a generator seeded from the system's entropy).
    using Uniform = double (*)();
    static void set_uniform(Uniform u);
    // One draw of that source, for other jitter of the same kind.
    static double uniform();

  private:
    int32_t first_k_;
    int32_t k_;
};

}  // namespace dlaunch
