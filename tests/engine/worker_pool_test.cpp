/*
 * Tests the worker pool together with the main queue it reports to. A job runs on a worker, or
 * inside submit() when there are none, and its continuation waits in the queue until the owning
 * thread drains it. Failures take the same road and reach the console during a drain.
 */
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

class WorkerPoolTest : public test::TestEnv {
  protected:
    // Belongs to the fixture, so it outlives the pools that the test bodies create on top of it.
    MainQueue queue_;
};

TEST_F(WorkerPoolTest, ZeroWorkersRunJobsInlineButContinuationsWaitForTheDrain) {
    WorkerPool pool(0, queue_);
    bool job_ran = false, then_ran = false;
    // With no workers the job has finished when submit() returns, so plain flags are enough.
    pool.submit([&] { job_ran = true; }, [&] { then_ran = true; });
    EXPECT_TRUE(job_ran);
    EXPECT_FALSE(then_ran);
    EXPECT_EQ(queue_.size(), 1u);
    EXPECT_EQ(queue_.drain(), 1u);
    EXPECT_TRUE(then_ran);
}

TEST_F(WorkerPoolTest, SharedPoolTakesTheConfiguredWorkerCount) {
    EXPECT_GE(WorkerPool::shared().workers(), 2u);
    WorkerPool::set_workers(0);
    EXPECT_EQ(WorkerPool::shared().workers(), 0u);
    // Starts as an id that matches no running thread, so the comparison fails if the job never
    // ran.
    std::thread::id ran_on;
    WorkerPool::shared().submit([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    WorkerPool::set_workers(3);
    EXPECT_EQ(WorkerPool::shared().workers(), 3u);
}

TEST_F(WorkerPoolTest, DrainRunsOnlyWhatWasPostedBeforeIt) {
    // Zero means "not run yet", since the counter is raised before it is stored.
    int order = 0, first = 0, second = 0;
    queue_.post([&] {
        first = ++order;
        queue_.post([&] { second = ++order; });  // waits for the next drain
    });
    EXPECT_EQ(queue_.drain(), 1u);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(queue_.drain(), 1u);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(queue_.drain(), 0u);
}

TEST_F(WorkerPoolTest, FailuresAreReportedOnTheMainThreadAndNothingElseIsLost) {
    WorkerPool pool(0, queue_);
    bool then_ran = false, later_ran = false;
    pool.submit([] { throw std::runtime_error("disk gone"); }, [&] { then_ran = true; });
    // Not a std::exception, so there is no message to log and the type's name stands in for it.
    queue_.post([] { throw 7; });
    queue_.post([&] { later_ran = true; });
    // The job has already thrown, but its report is held back until the drain.
    EXPECT_TRUE(console_->lines.empty());
    queue_.drain();
    // The continuation runs although its job failed.
    EXPECT_TRUE(then_ran);
    EXPECT_TRUE(later_ran);
    ASSERT_EQ(console_->lines.size(), 2u);
    EXPECT_EQ(console_->lines[0].text, "std::runtime_error: disk gone");
    EXPECT_EQ(console_->lines[0].stack, "worker job");
    EXPECT_EQ(console_->lines[1].text, "int");
    EXPECT_EQ(console_->lines[1].kind, LogKind::exception);
}

TEST_F(WorkerPoolTest, ManyJobsOnSeveralWorkersAllRunAndContinueOnTheMainThread) {
    constexpr int jobs = 2000;
    WorkerPool pool(4, queue_);
    const auto main_id = std::this_thread::get_id();
    std::atomic<int> done{0}, off_main{0};
    int continued = 0;  // touched by continuations only, so by the main thread only
    for (int i = 0; i < jobs; ++i) {
        pool.submit(
            [&] {
                if (std::this_thread::get_id() != main_id) ++off_main;
                ++done;
            },
            [&] { ++continued; });
    }
    // Waits for the jobs only; their continuations are still queued, hence the zero before the
    // drain.
    pool.wait_idle();
    EXPECT_EQ(done, jobs);
    EXPECT_EQ(off_main, jobs);
    EXPECT_EQ(continued, 0);
    EXPECT_EQ(queue_.drain(), static_cast<size_t>(jobs));
    EXPECT_EQ(continued, jobs);
}

TEST_F(WorkerPoolTest, ShutdownFinishesQueuedJobsThenRefusesNewOnes) {
    WorkerPool pool(1, queue_);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> ran{0};
    pool.submit([opened] { opened.wait(); });  // holds the only worker
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++ran; });
    // A job may submit more while the pool drains for shutdown.
    pool.submit([&] { pool.submit([&] { ++ran; }); });
    // Opened from another thread because shutdown() blocks until the queued jobs are done, and
    // they are stuck behind the gate.
    std::thread opener([&] { gate.set_value(); });
    pool.shutdown();
    opener.join();
    // Ten direct jobs plus the one submitted from inside a job.
    EXPECT_EQ(ran, 11);
    // Jobs without a continuation leave nothing in the main queue.
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_THROW(pool.submit([] {}), std::logic_error);
    pool.shutdown();  // idempotent
}

}  // namespace
}  // namespace dlaunch::engine
