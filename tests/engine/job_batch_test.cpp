/*
 * Checks that JobBatch runs its jobs on a WorkerPool's threads and on the thread that calls
 * wait(). Jobs are added, may start at once on a worker, and are finished when wait() returns; a
 * failure is kept until then. Each job is given a lane number that no other running job holds, so
 * it can index scratch data without a lock. Where a job must be caught while running, promises
 * hold it at a known point so that the result does not depend on timing.
 */
#include "engine/job_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace dlaunch::engine {
namespace {

class JobBatchTest : public test::TestEnv {
  protected:
    // A member of the fixture, so it outlives the pools that the test bodies build on it.
    MainQueue queue_;
};

TEST_F(JobBatchTest, EveryJobRunsOnceAndWaitReturnsWhenAllHaveRun) {
    // With 0 workers everything is left to wait(); the other sizes share the work between threads.
    for (size_t workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers, queue_);
        std::vector<std::atomic<int>> runs(200);
        {
            JobBatch batch(&pool);
            for (auto& r : runs) batch.add([&r](size_t) { ++r; });
            batch.wait();
            for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
            // A batch goes on after a wait.
            batch.add([&](size_t) { ++runs[0]; });
            batch.wait();
            EXPECT_EQ(runs[0].load(), 2);
        }
        // Nothing is handed to the main thread.
        EXPECT_EQ(queue_.size(), 0u);
    }
}

TEST_F(JobBatchTest, NoTwoJobsHoldOneLaneAtOnce) {
    WorkerPool pool(3, queue_);
    JobBatch batch(&pool);
    // Three workers and the waiting thread make four lanes.
    ASSERT_EQ(batch.lanes(), 4u);
    std::vector<std::atomic<bool>> busy(batch.lanes());
    std::atomic<int> clashes = 0, out_of_range = 0;
    for (int i = 0; i < 400; ++i) {
        batch.add([&](size_t lane) {
            // Checked before `busy` is indexed; the failure is only counted here and asserted on
            // the test's thread.
            if (lane >= busy.size()) {
                ++out_of_range;
                return;
            }
            // exchange() returns the old value, so true means another job is in this lane right
            // now. The yield below gives such a job a chance to show up.
            if (busy[lane].exchange(true)) ++clashes;
            std::this_thread::yield();
            busy[lane] = false;
        });
    }
    batch.wait();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(out_of_range.load(), 0);
}

TEST_F(JobBatchTest, WithoutWorkersTheJobsWaitForWaitAndRunOnItsThread) {
    WorkerPool pool(0, queue_);
    JobBatch batch(&pool);
    std::thread::id ran_on;
    batch.add([&](size_t) { ran_on = std::this_thread::get_id(); });
    // A default thread::id stands for no thread, so this shows that add() did not run the job.
    EXPECT_EQ(ran_on, std::thread::id());
    batch.wait();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(JobBatchTest, WaitWaitsForAJobAWorkerIsRunning) {
    WorkerPool pool(1, queue_);
    JobBatch batch(&pool);
    std::promise<void> started, release;
    std::atomic<bool> finished = false;
    batch.add([&](size_t) {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    started.get_future().wait();  // the worker holds it, so wait() cannot take it over
    // wait() blocks this thread, so the release has to come from another one.
    std::thread releaser([&] { release.set_value(); });
    batch.wait();
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST_F(JobBatchTest, TheFirstFailureIsRethrownOnceAfterEveryJobHasRun) {
    WorkerPool pool(2, queue_);
    JobBatch batch(&pool);
    std::atomic<int> ran = 0;
    batch.add([](size_t) { throw std::runtime_error("first"); });
    for (int i = 0; i < 20; ++i) batch.add([&](size_t) { ++ran; });
    try {
        batch.wait();
        FAIL() << "the failure was not rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran.load(), 20);
    // The first wait() handed the failure over, so the batch is usable again.
    EXPECT_NO_THROW(batch.wait());
}

TEST_F(JobBatchTest, DestroyingTheBatchDropsWhatWaitsAndWaitsForWhatRuns) {
    {
        // No worker can take the job, so it is certain to be still waiting when the batch is
        // destroyed.
        WorkerPool none(0, queue_);
        JobBatch batch(&none);
        batch.add([](size_t) { ADD_FAILURE() << "a dropped job ran"; });
    }
    WorkerPool pool(1, queue_);
    std::promise<void> started, release;
    std::atomic<bool> finished = false;
    // Declared outside the block because the batch's destructor blocks at the closing brace while
    // this thread releases the job; it is joined afterwards. The promises and `finished` must
    // outlive the batch for the same reason.
    std::thread releaser;
    {
        JobBatch batch(&pool);
        batch.add([&](size_t) {
            started.set_value();
            release.get_future().wait();
            finished = true;
        });
        started.get_future().wait();
        releaser = std::thread([&] { release.set_value(); });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST_F(JobBatchTest, AfterThePoolIsShutDownWaitRunsTheJobs) {
    WorkerPool pool(2, queue_);
    // Shut down before the batch exists, so jobs are added to a pool that no longer runs them and
    // wait() has to do it.
    pool.shutdown();
    JobBatch batch(&pool);
    bool ran = false;
    batch.add([&](size_t) { ran = true; });
    batch.wait();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace dlaunch::engine
