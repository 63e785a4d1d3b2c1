#include "engine/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/console.h"
#include "engine/failure.h"

namespace dlaunch::engine {

namespace {
std::unique_ptr<WorkerPool>& shared_slot() {
    static std::unique_ptr<WorkerPool> pool;
    return pool;
}

// The pool whose worker runs on this thread: its jobs may still submit while it shuts down.
thread_local const WorkerPool* t_pool = nullptr;

size_t default_workers() {
    // hardware_concurrency may return 0 when the count is unknown, which becomes 2; 16 cores
    // become 4.
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}
}  // namespace

WorkerPool::WorkerPool(size_t workers, MainQueue& main) : main_(main) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::submit(Job job, MainQueue::Task then) {
    Item item{std::move(job), std::move(then)};
    {
        std::unique_lock lock(mutex_);
        if (closed_ || (stopping_ && t_pool != this))
            throw std::logic_error("WorkerPool::submit: the pool is shut down");
        if (!threads_.empty()) {
            queue_.push_back(std::move(item));
            wake_.notify_one();
            return;
        }
    }
    // Reached only with zero workers, and after the lock is released, so a job that submits again
    // does not deadlock on the mutex.
    run(item);
}

void WorkerPool::run(Item& item) {
    if (item.job) {
        try {
            item.job();
        } catch (...) {
            main_.post(
                [text = describe_current_exception()] { Console::exception(text, "worker job"); });
        }
    }
    // The job's captures go before its continuation can run: what it shared with the
    // continuation is then the continuation's alone.
    item.job = nullptr;
    main_.post(std::move(item.then));
}

void WorkerPool::work() {
    t_pool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Only an empty queue ends a worker, so nothing queued before or during shutdown is lost.
        if (queue_.empty()) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock that took the item, so wait_idle cannot see an empty queue
        // and no running job in between.
        ++running_;
        lock.unlock();
        run(item);
        item = {};  // release the job's captures off the lock
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

void WorkerPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool WorkerPool::wait_idle_for(int64_t ms) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without holding the mutex, which the workers need to finish the queue.
    for (auto& t : threads_) t.join();
    std::lock_guard lock(mutex_);
    closed_ = true;
}

WorkerPool& WorkerPool::shared() {
    auto& pool = shared_slot();
    if (!pool) pool = std::make_unique<WorkerPool>(default_workers());
    return *pool;
}

void WorkerPool::set_workers(size_t n) {
    auto& pool = shared_slot();
    if (pool) pool->shutdown();
    pool = std::make_unique<WorkerPool>(n);
}

}  // namespace dlaunch::engine
