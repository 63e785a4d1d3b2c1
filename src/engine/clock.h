#pragma once
// The engine's clock: local wall-clock milliseconds since 1970-01-01 00:00 of the local clock
// (Unix time plus the local UTC offset). Everything that paces, retries or stamps reads it here,
// so tests swap in a VirtualClock and run second-long waits in microseconds.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t local_ms() const = 0;
};

// Reads the system clock and adds the local UTC offset, which it keeps for the quarter hour of
// the reading (offsets change on quarter hours) instead of converting the zone on every call: a
// quarter hour that holds a change of offset converts each reading. A change of the machine's
// zone (TZ, tzset) shows from the next quarter hour on. Any thread.
class DLAUNCH_EXPORT RealClock final : public Clock {
  public:
    int64_t local_ms() const override;
    // The local time at the Unix time utc_ms, through the same kept offset.
    int64_t local_ms_at(int64_t utc_ms) const;

  private:
    // The quarter hour (Unix seconds / 900) in the high 32 bits and its offset in seconds in the
    // low ones; one word, so readers on other threads never see a half-updated pair.
    static constexpr uint64_t no_quarter = uint64_t{0x80000000} << 32;
    mutable std::atomic<uint64_t> kept_{no_quarter};
};

// A clock that moves only when told to. Main thread only.
class DLAUNCH_EXPORT VirtualClock final : public Clock {
  public:
    explicit VirtualClock(int64_t start_ms = 1706691907123) : now_(start_ms) {}
    int64_t local_ms() const override { return now_; }
    void set(int64_t ms) { now_ = ms; }
    void advance(int64_t ms) { now_ += ms; }

  private:
    int64_t now_;
};

// The Unix time (UTC) of a local wall-clock time, by the local time zone's offset at that
// moment. Around a change of the offset, a local time that occurs twice is taken at its first.
DLAUNCH_EXPORT int64_t utc_ms_of_local(int64_t local_ms);

// The clock in use; the real one until set_clock replaces it. The clock must stay alive while
// installed; set_clock(nullptr) goes back to the real clock.
DLAUNCH_EXPORT const Clock& clock();
DLAUNCH_EXPORT void set_clock(std::shared_ptr<Clock> c);

// The installed clock when it is a VirtualClock, else null (the frame loop advances it instead of
// sleeping).
DLAUNCH_EXPORT VirtualClock* virtual_clock();

// Installs a fresh VirtualClock and returns it (tests, --virtual-time).
DLAUNCH_EXPORT std::shared_ptr<VirtualClock> use_virtual_clock(int64_t start_ms = 1706691907123);

}  // namespace dlaunch::engine
