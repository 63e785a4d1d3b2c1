#include "engine/job_batch.h"

#include <stdexcept>
#include <utility>

#include "engine/wakeup.h"

namespace dlaunch::engine {

JobBatch::JobBatch(WorkerPool* pool)
    : pool_(pool),
      lanes_((pool ? *pool : WorkerPool::shared()).workers() + 1),
      state_(std::make_shared<State>()) {
    // Filled downwards so that back() hands out the lowest lane first: with 3 workers the list is
    // 3, 2, 1, 0 and lane 0 goes out first.
    for (size_t lane = lanes_; lane-- > 0;) state_->free_lanes.push_back(lane);
}

JobBatch::~JobBatch() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Must come before the wait: a runner that finishes its job would otherwise take the next
    // pending one.
    s.pending.clear();
    s.changed.wait(lock, [&] { return s.running == 0; });
}

void JobBatch::add(Job job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(std::move(job));
    }
    WorkerPool& pool = pool_ ? *pool_ : WorkerPool::shared();
    if (pool.workers() == 0) return;
    try {
        pool.submit([state = state_] { run_pending(*state); });
    } catch (const std::logic_error&) {
        // The pool is shutting down: wait() runs the job.
    }
}

bool JobBatch::run_pending(State& s) {
    bool ran = false;
    std::unique_lock lock(s.mutex);
    while (!s.pending.empty() && !s.free_lanes.empty()) {
        Job job = std::move(s.pending.front());
        s.pending.pop_front();
        const size_t lane = s.free_lanes.back();
        s.free_lanes.pop_back();
        ++s.running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            job(lane);
        } catch (...) {
            failure = std::current_exception();
        }
        job = nullptr;  // its captures go before the owner may look at the results
        lock.lock();
        if (failure && !s.failure) s.failure = failure;
        s.free_lanes.push_back(lane);
        --s.running;
        s.changed.notify_all();
        // The owner polls the batch once a frame: a frame waiting on the bell may come now.
        wakeup::ring();
        ran = true;
    }
    return ran;
}

bool JobBatch::poll() {
    State& s = *state_;
    // The workers take every job themselves (a worker always finds a lane: one is kept for
    // wait()); without workers nothing would.
    if ((pool_ ? *pool_ : WorkerPool::shared()).workers() == 0) run_pending(s);
    std::lock_guard lock(s.mutex);
    if (s.running != 0 || !s.pending.empty()) return false;
    if (std::exception_ptr failure = std::exchange(s.failure, nullptr))
        std::rethrow_exception(failure);
    return true;
}

void JobBatch::wait() {
    State& s = *state_;
    // A job left pending for want of a lane is taken here once a lane comes free.
    for (;;) {
        run_pending(s);
        std::unique_lock lock(s.mutex);
        // Wakes either when all is done or when a pending job could get a lane; in the second case
        // the loop goes back to run it on this thread.
        s.changed.wait(lock, [&] {
            return (s.running == 0 && s.pending.empty()) ||
                   (!s.pending.empty() && !s.free_lanes.empty());
        });
        if (s.running == 0 && s.pending.empty()) break;
    }
    std::lock_guard lock(s.mutex);
    // The exchange clears the failure, so it is thrown once and the batch can take further jobs.
    if (std::exception_ptr failure = std::exchange(s.failure, nullptr))
        std::rethrow_exception(failure);
}

}  // namespace dlaunch::engine
