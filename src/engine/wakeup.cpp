#include "engine/wakeup.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dlaunch::engine::wakeup {
namespace {

struct Bell {
    std::mutex mutex;
    std::condition_variable rung;
    // A ring bumps `seq` before it reads `waiting`, a waiter counts itself before it reads
    // `seq`: either the waiter sees the ring or the ring sees the waiter.
    std::atomic<uint64_t> seq = 0;
    std::atomic<int> waiting = 0;
    uint64_t seen = 0;  // the waiter's
};

// Never destroyed: threads that outlive main() may still ring.
Bell& bell() {
    static Bell* b = new Bell;
    return *b;
}

}  // namespace

void ring() {
    Bell& b = bell();
    b.seq.fetch_add(1);
    if (b.waiting.load() == 0) return;
    std::lock_guard lock(b.mutex);
    b.rung.notify_all();
}

bool wait_until(std::chrono::steady_clock::time_point deadline) {
    Bell& b = bell();
    std::unique_lock lock(b.mutex);
    b.waiting.fetch_add(1);
    const bool rung = b.rung.wait_until(lock, deadline, [&b] { return b.seq.load() != b.seen; });
    b.waiting.fetch_sub(1);
    b.seen = b.seq.load();
    return rung;
}

}  // namespace dlaunch::engine::wakeup
