#include "engine/main_queue.h"

#include <thread>

#include "engine/failure.h"
#include "engine/wakeup.h"

namespace dlaunch::engine {

namespace {
// The engine is loaded by the thread that runs main().
const std::thread::id g_main_thread = std::this_thread::get_id();
}  // namespace

bool MainQueue::on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue;
    return *queue;
}

void MainQueue::post(Task task) {
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // The main thread's own posts wait for the frame's drain; another thread's may wake it.
    if (!on_main_thread()) wakeup::ring();
}

size_t MainQueue::drain() {
    std::vector<Task> batch;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole list lets tasks run with the mutex free, so a task may call post() or
        // size() without deadlock.
        batch.swap(tasks_);
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (...) {
            report_current_exception("continuation on the main queue");
        }
    }
    return batch.size();
}

size_t MainQueue::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace dlaunch::engine
