#pragma once
// The frames of dlaunch drawn as pictures, beside the terminal view: shown in a window, and
// rendered into the --screenshot file. Nothing is drawn (and no font opened) when neither is
// asked for. A build without the window (DLAUNCH_WINDOW=OFF, no SDL2) has neither: there
// frame_output_none.cpp stands in for frame_output.cpp. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "options.h"

namespace dlaunch::host {

class FrameOutput {
  public:
    virtual ~FrameOutput() = default;

    // After frame `frame` ran, `entered` once the game's entry point has run: shows the frame
    // and takes the screenshot when it is due. False once the user has closed the window.
    virtual bool after_frame(int64_t frame, bool entered) = 0;
    // At the end: takes the screenshot of the last frame when it is still due. False when the
    // screenshot could not be written (the message is on stderr).
    virtual bool finish() = 0;
};

// What of `o` this build cannot do (a window, a screenshot), said for the command line; empty
// when it can do all of it. Asked before anything starts.
std::string unavailable(const Options& o);

// Opens the window the options ask for; the screen (engine::App) takes the window's size.
// Throws std::runtime_error when --window cannot open one or the font cannot be opened; without
// --window and --headless, no display or one that refuses a window leaves a warning on stderr.
std::unique_ptr<FrameOutput> open_frame_output(const Options& o);

}  // namespace dlaunch::host
