#pragma once
// The frames of dlaunch drawn as pictures, beside the terminal view: shown in a window, and
// rendered into the --screenshot file. Nothing is drawn (and no font opened) when neither is
// asked for. Main thread only.
#include <cstdint>
#include <memory>

#include "engine/render/ui_input.h"
#include "engine/render/ui_renderer.h"
#include "engine/render/ui_window.h"
#include "engine/texture.h"
#include "options.h"

namespace dlaunch::host {

class FrameOutput {
  public:
    // Opens the window the options ask for; the screen (engine::App) takes the window's size.
    // Throws std::runtime_error when --window cannot open one or the font cannot be opened;
    // without --window and --headless, no display or one that refuses a window leaves a warning
    // on stderr.
    explicit FrameOutput(const Options& o);

    bool has_window() const { return window_ != nullptr; }

    // After frame `frame` ran, `entered` once the game's entry point has run: shows the frame
    // and takes the screenshot when it is due. False once the user has closed the window.
    bool after_frame(int64_t frame, bool entered);
    // At the end: takes the screenshot of the last frame when it is still due. False when the
    // screenshot could not be written (the message is on stderr).
    bool finish();

  private:
    void draw();
    void save_screenshot();

    std::string screenshot_;
    int64_t screenshot_at_ = 0;
    bool taken_ = false;
    bool failed_ = false;
    std::unique_ptr<engine::UiWindow> window_;
    std::unique_ptr<engine::UiRenderer> renderer_;
    engine::UiInput input_;
    std::shared_ptr<engine::Texture> frame_;
};

}  // namespace dlaunch::host
