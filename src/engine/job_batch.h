#pragma once
// Jobs for the worker pool whose results their owner collects itself, at one point, rather than
// through the main queue: for CPU work that must be done by a certain step of a frame (decoding
// the game's modules before they load), spread over the cores in the meantime. wait() runs on
// the calling thread every job no worker has started yet and waits for those that have, so it
// never waits for a queue. The owner's thread only; the jobs run on any thread and write their
// results where the owner reads them after wait().
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/export.h"
#include "engine/worker_pool.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT JobBatch {
  public:
    // A job runs with its lane: a number below lanes() that no other job of the batch holds
    // meanwhile, so scratch memory kept per lane by the owner is reused without a lock.
    using Job = std::function<void(size_t lane)>;

    // `pool` runs the jobs while it has workers, and must outlive the calls of add; null stands
    // for the shared pool as it is at each add. The lanes are one per worker and one for wait().
    explicit JobBatch(WorkerPool* pool = nullptr);
    // Drops the jobs not started and waits for those running; a failure is dropped.
    ~JobBatch();
    JobBatch(const JobBatch&) = delete;
    JobBatch& operator=(const JobBatch&) = delete;

    size_t lanes() const { return lanes_; }
    // Hands `job` to an idle worker; with none it waits for wait().
    void add(Job job);
    // Returns once every job added so far has run. A job's failure is rethrown here, the first
    // one only, after all have run.
    void wait();
    // Whether every job added so far has run, without waiting: for an owner that looks once a
    // frame. With no workers it runs the jobs waiting, as the pool runs jobs inline then. A job's
    // failure is rethrown as wait() does, by the call that finds them all done.
    bool poll();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Job> pending;
        std::vector<size_t> free_lanes;
        size_t running = 0;
        std::exception_ptr failure;
    };
    // Runs pending jobs while there are any and a lane is free; false when it ran none.
    static bool run_pending(State& s);

    WorkerPool* pool_;
    size_t lanes_;
    // Shared with the pool's jobs, which may run after the batch is gone and then find nothing.
    std::shared_ptr<State> state_;
};

}  // namespace dlaunch::engine
