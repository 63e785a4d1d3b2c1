#include "engine/clock.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace dlaunch::engine {

namespace {
std::shared_ptr<Clock>& installed() {
    static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
    return c;
}
}  // namespace

int64_t RealClock::local_ms() const {
    using namespace std::chrono;
    const int64_t utc_ms =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(utc_ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    return utc_ms + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

namespace {
// The local UTC offset at the Unix time utc_ms, in ms.
int64_t offset_ms_at(int64_t utc_ms) {
    const time_t secs = static_cast<time_t>(utc_ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    return static_cast<int64_t>(local.tm_gmtoff) * 1000;
}
}  // namespace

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
