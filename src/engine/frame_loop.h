#pragma once
// The frame loop. One frame: stamp the frame time from the clock, run the scene's pending starts,
// per-frame updates, routines and due delayed calls, then drain the main-thread queue. No
// exception leaves a frame: each failure goes to the console's exception channel and the frame
// goes on. Main thread only.
#include <cstdint>
#include <functional>

#include "engine/export.h"
#include "engine/main_queue.h"
#include "engine/scene.h"

namespace dlaunch::engine {

// Limits of FrameLoop::run; 0 is no limit.
struct RunLimits {
    int64_t max_frames = 0;
    int64_t max_ms = 0;  // engine-clock time since run began
};

enum class RunEnd { quit, frame_limit, time_limit };

class DLAUNCH_EXPORT FrameLoop {
  public:
    // `scene` and `main` must outlive the loop.
    explicit FrameLoop(Scene& scene = Scene::current(), MainQueue& main = MainQueue::shared());
    FrameLoop(const FrameLoop&) = delete;
    FrameLoop& operator=(const FrameLoop&) = delete;

    // The process-wide loop: Scene::current() and MainQueue::shared().
    static FrameLoop& shared();

    // Runs one frame. A call from inside a frame writes a console error and does nothing.
    void frame();
    // Runs frames until quit is requested (checked before and after each frame) or a limit is
    // reached. With a VirtualClock installed it advances that clock by one frame time after each
    // frame instead of sleeping; otherwise it sleeps to the target frame time, without bursts to
    // catch up after a slow frame.
    RunEnd run(RunLimits limits = {});

    // The stamp of the current (or last) frame, engine-clock ms; 0 before the first frame.
    int64_t frame_ms() const { return frame_ms_; }
    // The time from the previous frame's stamp, in seconds (one frame time for the first frame,
    // never negative).
    double delta_seconds() const { return delta_seconds_; }
    int64_t frame_count() const { return frame_count_; }

    static constexpr int default_frame_rate = 30;
    // As set; values below 1 mean the platform's default rate.
    int target_frame_rate() const { return target_fps_; }
    void set_target_frame_rate(int fps) { target_fps_ = fps; }
    // The rate the loop paces to.
    int frame_rate() const { return target_fps_ >= 1 ? target_fps_ : default_frame_rate; }

    bool run_in_background() const { return run_in_background_; }
    void set_run_in_background(bool run) { run_in_background_ = run; }

    // Screen sleep time-out in seconds, or one of these.
    static constexpr int sleep_never = -1;
    static constexpr int sleep_system = -2;
    int sleep_timeout() const { return sleep_timeout_; }
    void set_sleep_timeout(int timeout) { sleep_timeout_ = timeout; }

    // Called at the end of every frame with its number (frame_count) and the wall time its work
    // took in microseconds (real time even under a virtual clock: a blocking call is the stutter
    // a player sees). Empty: none.
    using FrameObserver = std::function<void(int64_t frame, int64_t work_us)>;
    void set_frame_observer(FrameObserver observer) { observer_ = std::move(observer); }

    // Early frames: while on, run wakes from its sleep when another thread rings the main
    // thread (engine/wakeup.h) and starts the next frame at once (at least early_gap_ms after
    // the last one began), so that a chain of steps, each started by the last one's end, is not
    // paced by the frame time. Off by default; the boot turns it on until the game runs.
    void set_early_frames(bool on) { early_frames_ = on; }
    bool early_frames() const { return early_frames_; }
    static constexpr int early_gap_ms = 1;

    // Asks run to stop after the current frame. The first request's code is kept.
    void request_quit(int code = 0);
    bool quit_requested() const { return quit_; }
    int exit_code() const { return exit_code_; }

  private:
    // The next virtual frame time in ms; whole frames add up to exactly one second per rate.
    int64_t next_virtual_step();

    Scene& scene_;
    FrameObserver observer_;
    MainQueue& main_;
    int64_t frame_ms_ = 0;
    double delta_seconds_ = 0;
    int64_t frame_count_ = 0;
    int64_t virtual_rest_ = 0;
    bool in_frame_ = false;
    int target_fps_ = default_frame_rate;
    bool run_in_background_ = false;
    int sleep_timeout_ = sleep_system;
    bool quit_ = false;
    int exit_code_ = 0;
    bool early_frames_ = false;
};

}  // namespace dlaunch::engine
