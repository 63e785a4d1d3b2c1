#pragma once
// The frame timer of --frame-stats: one line per frame, "FRAME WORK_US STEP" (the frame number
// from 1, the wall time of the main thread's work in that frame in microseconds, the boot step
// the frame ended in: start, query, manifest, downloads, decoding, loading or game). The lines
// are kept in memory (16 bytes a frame) and written at exit, off the frames, into a file beside
// the target renamed into place; a failed write is said once on stderr and fails nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "boot/boot_step.h"

namespace dlaunch::host {

class FrameStats {
  public:
    explicit FrameStats(std::string path) : path_(std::move(path)) {}

    // A frame the loop ran, with its work so far.
    void frame(int64_t number, int64_t work_us, boot_step::Step step);
    // The host's own work after the loop's part of the last frame (drawing the screen).
    void add_work(int64_t work_us);
    // Writes the file; false (said on stderr) when it cannot be written.
    bool write() const;

  private:
    struct Frame {
        int64_t number;
        uint32_t work_us;
        boot_step::Step step;
    };
    std::string path_;
    std::vector<Frame> frames_;
};

}  // namespace dlaunch::host
