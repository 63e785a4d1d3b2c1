#pragma once
// A pool of worker threads for work that must not run in a frame (file work). A job hands its
// result back to the main thread through the continuation it is submitted with, or by posting to
// the main queue itself. With zero workers every job runs inline at submission, so tests are
// deterministic; continuations still wait for the main queue's next drain in both modes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/export.h"
#include "engine/main_queue.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT WorkerPool {
  public:
    using Job = std::function<void()>;

    // `main` receives the continuations and failure reports; it must outlive the pool.
    explicit WorkerPool(size_t workers, MainQueue& main = MainQueue::shared());
    // Shuts down (see shutdown).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread, jobs included. Runs `job` on a worker (inline with zero workers), lets go of
    // it, then posts `then` to the main queue. A failure thrown by the job is posted as a report
    // for the console's exception channel, and `then` is still posted, so main-thread bookkeeping
    // always completes. Throws std::logic_error once shutdown has begun (except for jobs of this
    // pool, which may still submit while it drains).
    void submit(Job job, MainQueue::Task then = {});

    // Blocks until no job is queued or running: for tests and shutdown, never inside a frame.
    void wait_idle();
    // As wait_idle, for at most `ms` milliseconds; whether the pool is idle. For a host whose
    // clock runs ahead of real time, between frames.
    bool wait_idle_for(int64_t ms);

    // Stops the pool: every job already queued, and every job those jobs submit, still runs;
    // then the workers are joined. Later submits throw. Idempotent; not from a job.
    void shutdown();

    size_t workers() const { return threads_.size(); }

    // The process-wide pool (by default 2 to 4 workers, by the machine's cores), shut down at
    // exit. The reference is valid until the next set_workers. Main thread only.
    static WorkerPool& shared();
    // Replaces the process-wide pool with one of `n` workers (0: inline). The old pool shuts down
    // first, finishing its queued jobs. Main thread only.
    static void set_workers(size_t n);

  private:
    struct Item {
        Job job;
        MainQueue::Task then;
    };

    void work();
    void run(Item& item);

    MainQueue& main_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    size_t running_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
};

}  // namespace dlaunch::engine
