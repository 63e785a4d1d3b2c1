#pragma once
// QueryRetry: the pause before the remote query is sent again after a failed one. Three quick
// tries a second apart cover a blip; past them the error window is up and the service is likely
// down, so the pause grows as Backoff(1) does (2 s, 4 s, ... up to the cap) instead of asking
// once a second for ever. A success ends the boot's queries, so it never resets.
#include <cstdint>

#include "util/backoff.h"

namespace dlaunch {

class QueryRetry {
  public:
    static constexpr int32_t quick_tries = 3;
    static constexpr int64_t quick_ms = 1000;

    // The pause after one more failure, with Backoff's jitter source or the draw u.
    int64_t next_ms(int64_t cap_ms) {
        return ++failures_ <= quick_tries ? quick_ms : backoff_.next_ms(cap_ms);
    }
    int64_t next_ms(int64_t cap_ms, double u) {
        return ++failures_ <= quick_tries ? quick_ms : backoff_.next_ms(cap_ms, u);
    }

  private:
    int32_t failures_ = 0;
    Backoff backoff_{1};
};

}  // namespace dlaunch
