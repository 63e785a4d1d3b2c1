#pragma once
// The main thread's queue of continuations: work finished elsewhere (worker jobs, the network
// thread) hands its rest back here, and the frame loop drains it at the end of every frame.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT MainQueue {
  public:
    using Task = std::function<void()>;

    // The process-wide queue, drained by FrameLoop::shared(). It is never destroyed, so late posts
    // from threads that outlive main() stay safe.
    static MainQueue& shared();

    // Any thread. An empty task is ignored.
    void post(Task task);

    // Main thread only. Runs the continuations posted before this call, oldest first; those
    // posted while it runs wait for the next drain, so a drain always ends. A failure thrown by a
    // continuation goes to the console's exception channel and the rest still run. Returns how
    // many ran.
    size_t drain();

    // Continuations waiting; any thread.
    size_t size() const;

    // Whether the caller is the main thread (the one that loaded the engine); any thread.
    static bool on_main_thread();

  private:
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
};

}  // namespace dlaunch::engine
