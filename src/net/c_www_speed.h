#pragma once
// C_www_speed: the download manager's speed meter, sampled by its per-frame step (SysWWW).
#include <cstdint>

namespace dlaunch {

class C_www_speed {
  public:
    // Least time between two samples, ms.
    int32_t period = 500;
    // A longer gap between samples starts the meter over, ms.
    int32_t timeout = 5000;
    // Smoothed speed, bytes per ms.
    int32_t speed = 0;
    // Free for callers; the manager does not use it.
    int32_t speed_0 = 0;
    // Running sum of the byte counts of ended loaders, added once per step they are seen in.
    uint64_t succTotal = 0;
    // Manager time of the last sample; 0 until the first.
    int64_t last_time = 0;
    // Byte balance since the last sample.
    int64_t off_loaded = 0;
};

}  // namespace dlaunch
