/*
 * Runs the engine's frames one after another and paces them. Each frame passes through fixed
 * phases, each behind its own catch, so a failing phase does not keep the later ones from running.
 * The loop around them checks quit and the limits, then either advances a virtual clock or sleeps
 * until the next due time, which a ring from another thread can cut short.
 */
#include "engine/frame_loop.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/clock.h"
#include "engine/console.h"
#include "engine/failure.h"
#include "engine/wakeup.h"

namespace dlaunch::engine {

namespace {
template <class F>
void guarded(const char* phase, F&& f) {
    try {
        f();
    } catch (...) {
        report_current_exception(std::string("frame phase ") + phase);
    }
}
}  // namespace

FrameLoop::FrameLoop(Scene& scene, MainQueue& main) : scene_(scene), main_(main) {}

FrameLoop& FrameLoop::shared() {
    static FrameLoop loop;
    return loop;
}

void FrameLoop::frame() {
    if (in_frame_) {
        Console::error("FrameLoop::frame: called from inside a frame");
        return;
    }
    in_frame_ = true;
    const auto woke = std::chrono::steady_clock::now();
    guarded("stamp", [this] {
        const int64_t now = clock().local_ms();
        // Uses the old stamp and count, so it must come before both are updated. Stamps 1000 and
        // 1033 give 0.033; a clock set back gives 0.
        delta_seconds_ = frame_count_ == 0
                             ? 1.0 / frame_rate()
                             : static_cast<double>(std::max<int64_t>(0, now - frame_ms_)) / 1000.0;
        frame_ms_ = now;
        ++frame_count_;
        scene_.begin_frame();
    });
    guarded("starts", [this] { scene_.run_starts(); });
    guarded("updates", [this] { scene_.run_updates(); });
    guarded("routines", [this] { scene_.run_routines(); });
    guarded("delayed calls", [this] { scene_.run_delayed_calls(frame_ms_); });
    guarded("main queue", [this] { main_.drain(); });
    // Reached even after failures, because guarded swallows them; otherwise every later frame
    // would be refused as nested.
    in_frame_ = false;
    if (observer_) {
        const auto work = std::chrono::steady_clock::now() - woke;
        guarded("frame observer", [&] {
            observer_(frame_count_,
                      std::chrono::duration_cast<std::chrono::microseconds>(work).count());
        });
    }
}

int64_t FrameLoop::next_virtual_step() {
    const int64_t fps = frame_rate();
    // Carries the division's remainder over to the next step. At 30 frames per second the steps
    // are 33, 33 and 34 ms with rests 10, 20 and 0, so 30 frames make exactly 1000 ms.
    virtual_rest_ += 1000;
    const int64_t step = virtual_rest_ / fps;
    virtual_rest_ %= fps;
    return step;
}

RunEnd FrameLoop::run(RunLimits limits) {
    using steady = std::chrono::steady_clock;
    const int64_t start_ms = clock().local_ms();
    int64_t frames = 0;
    auto next = steady::now();
    for (;;) {
        if (quit_) return RunEnd::quit;
        if (limits.max_frames > 0 && frames >= limits.max_frames) return RunEnd::frame_limit;
        if (limits.max_ms > 0 && clock().local_ms() - start_ms >= limits.max_ms)
            return RunEnd::time_limit;
        const auto began = steady::now();
        frame();
        ++frames;
        if (quit_) return RunEnd::quit;
        if (VirtualClock* vc = virtual_clock()) {
            vc->advance(next_virtual_step());
            continue;
        }
        // Counted from the previous due time, not from now, so small oversleeps do not add up.
        next += std::chrono::nanoseconds(1'000'000'000 / frame_rate());
        const auto now = steady::now();
        if (next <= now) {
            next = now;  // behind: start the next frame at once, but do not race to catch up
        } else if (early_frames_ && wakeup::wait_until(next)) {
            // Rung: the next frame now, its successor a frame time after it.
            next = std::max(steady::now(), began + std::chrono::milliseconds(early_gap_ms));
            std::this_thread::sleep_until(next);
        } else {
            std::this_thread::sleep_until(next);
        }
    }
}

void FrameLoop::request_quit(int code) {
    // Later requests must not overwrite the first exit code.
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
}

}  // namespace dlaunch::engine
