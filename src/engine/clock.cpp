#include "engine/clock.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

namespace dlaunch::engine {

namespace {
std::shared_ptr<Clock>& installed() {
    static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
    return c;
}
}  // namespace

namespace {
// The local UTC offset at the Unix time `secs`, in seconds.
int64_t offset_s_at(time_t secs) {
    tm local{};
    localtime_r(&secs, &local);
    return static_cast<int64_t>(local.tm_gmtoff);
}

// The local UTC offset at the Unix time utc_ms, in ms.
int64_t offset_ms_at(int64_t utc_ms) {
    return offset_s_at(static_cast<time_t>(utc_ms / 1000)) * 1000;
}

constexpr int64_t quarter_s = 900;

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}
}  // namespace

int64_t RealClock::local_ms() const {
    using namespace std::chrono;
    return local_ms_at(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t RealClock::local_ms_at(int64_t utc_ms) const {
    // The same second the plain conversion reads.
    const int64_t secs = utc_ms / 1000;
    const int64_t quarter = floor_div(secs, quarter_s);
    const uint64_t kept = kept_.load(std::memory_order_relaxed);
    if (kept != no_quarter && static_cast<int32_t>(kept >> 32) == quarter)
        return utc_ms + static_cast<int64_t>(static_cast<int32_t>(kept & 0xffffffffu)) * 1000;
    const int64_t offset = offset_s_at(static_cast<time_t>(secs));
    // Kept only when the quarter hour begins and ends on it (two changes within one quarter
    // hour do not happen) and fits the word; else this quarter converts every reading.
    const int64_t first = quarter * quarter_s;
    if (quarter > INT32_MIN && quarter <= INT32_MAX && offset >= INT32_MIN && offset <= INT32_MAX &&
        offset_s_at(static_cast<time_t>(first)) == offset &&
        offset_s_at(static_cast<time_t>(first + quarter_s - 1)) == offset)
        kept_.store((static_cast<uint64_t>(static_cast<uint32_t>(quarter)) << 32) |
                        static_cast<uint32_t>(static_cast<int32_t>(offset)),
                    std::memory_order_relaxed);
    return utc_ms + offset * 1000;
}

int64_t utc_ms_of_local(int64_t local_ms) {
    // The offsets before and after a change of offset near the answer: a candidate is right
    // when its own offset leads back to local_ms. A local time that occurs twice is taken at
    // its first; one that a change skips, by the offset before it.
    const int64_t a = local_ms - offset_ms_at(local_ms - 86400000);
    const int64_t b = local_ms - offset_ms_at(local_ms + 86400000);
    const bool a_fits = a + offset_ms_at(a) == local_ms;
    const bool b_fits = b + offset_ms_at(b) == local_ms;
    if (a_fits && b_fits) return std::min(a, b);
    if (b_fits) return b;
    return a;
}

const Clock& clock() {
    return *installed();
}

void set_clock(std::shared_ptr<Clock> c) {
    installed() = c ? std::move(c) : std::make_shared<RealClock>();
}

VirtualClock* virtual_clock() {
    return dynamic_cast<VirtualClock*>(installed().get());
}

std::shared_ptr<VirtualClock> use_virtual_clock(int64_t start_ms) {
    auto c = std::make_shared<VirtualClock>(start_ms);
    set_clock(c);
    return c;
}

}  // namespace dlaunch::engine
