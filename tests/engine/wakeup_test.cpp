#include "engine/wakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/main_queue.h"
#include "engine/worker_pool.h"

namespace dlaunch::engine {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A far deadline: a wait that misses its ring would return false, long after.
constexpr auto kFar = 60s;

TEST(Wakeup, ARingWakesTheWaiterOnceAndARingBeforeTheWaitIsNotLost) {
    wakeup::wait_until(steady::now());  // what earlier tests rang
    wakeup::ring();
    EXPECT_TRUE(wakeup::wait_until(steady::now() + kFar));
    // Seen: the next wait sleeps to its deadline.
    EXPECT_FALSE(wakeup::wait_until(steady::now() + 5ms));

    std::thread ringer([] {
        std::this_thread::sleep_for(5ms);
        wakeup::ring();
    });
    EXPECT_TRUE(wakeup::wait_until(steady::now() + kFar));
    ringer.join();
}

TEST(Wakeup, AWorkersContinuationRingsAndTheMainThreadsOwnPostDoesNot) {
    wakeup::wait_until(steady::now());
    // The main thread's own posts wait for its frame: an idle screen must not spin.
    MainQueue::shared().post([] {});
    EXPECT_FALSE(wakeup::wait_until(steady::now() + 5ms));
    MainQueue::shared().drain();

    WorkerPool::shared().submit([] {}, [] {});
    EXPECT_TRUE(wakeup::wait_until(steady::now() + kFar));
    WorkerPool::shared().wait_idle();
    MainQueue::shared().drain();
}

}  // namespace
}  // namespace dlaunch::engine
