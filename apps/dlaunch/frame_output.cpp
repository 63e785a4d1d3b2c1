/*
 * Draws the current scene into one texture, frame_, which feeds both the window and the
 * screenshot. The constructor settles which of the two there will be. After that, after_frame()
 * draws each frame while a window is open, but without one only the frame the screenshot needs,
 * and finish() makes up for a screenshot that never came due. The screen size in engine::App links
 * the steps: the window sets it and draw() sizes the texture by it.
 */
#include "frame_output.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "engine/app.h"
#include "engine/files.h"
#include "engine/image_conversion.h"
#include "engine/render/ui_input.h"
#include "engine/render/ui_renderer.h"
#include "engine/render/ui_window.h"
#include "engine/scene.h"
#include "engine/texture.h"

namespace dlaunch::host {

namespace {
// A phone's shape at a size that fits a desktop screen; smaller displays get a smaller window.
constexpr int kWindowWidth = 450;
constexpr int kWindowHeight = 800;

// The window when there is one, and the frames drawn off screen for the screenshot.
class Pictures final : public FrameOutput {
  public:
    explicit Pictures(const Options& o);

    bool after_frame(int64_t frame, bool entered) override;
    bool finish() override;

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

Pictures::Pictures(const Options& o) : screenshot_(o.screenshot), screenshot_at_(o.screenshot_at) {
    constexpr const char* no_display = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    if (o.view == Options::View::headless) {
        // The terminal only, as asked.
    } else if (!engine::UiWindow::display_present()) {
        // Only an explicit request for a window makes its absence an error; otherwise the program
        // goes on with window_ null.
        if (o.view == Options::View::window)
            throw std::runtime_error(std::string("cannot open a window: ") + no_display);
        std::fprintf(stderr, "dlaunch: %s; the launch screen stays on the terminal\n", no_display);
    } else {
        try {
            window_ = std::make_unique<engine::UiWindow>("dlaunch", kWindowWidth, kWindowHeight);
            engine::App::set_screen(window_->width(), window_->height());
        } catch (const std::exception& e) {
            if (o.view == Options::View::window) throw;
            std::fprintf(stderr, "dlaunch: %s; the launch screen stays on the terminal\n",
                         e.what());
        }
    }
    // With neither a window nor a screenshot renderer_ stays null, so draw() may run only when one
    // of them is wanted; both callers check that.
    if (window_ || !screenshot_.empty()) renderer_ = std::make_unique<engine::UiRenderer>();
}

void Pictures::draw() {
    const int w = engine::App::screen_width(), h = engine::App::screen_height();
    // The texture is kept from frame to frame and replaced only when the screen size has changed.
    if (!frame_ || frame_->width() != w || frame_->height() != h)
        frame_ = engine::Texture::create(w, h);
    renderer_->draw(engine::Scene::current(), *frame_);
}

bool Pictures::after_frame(int64_t frame, bool entered) {
    // With screenshot_at_ at 120 the first call with frame 120 or later is due; at 0 it is the
    // first call with `entered` true. taken_ keeps it to one.
    const bool due =
        !screenshot_.empty() && !taken_ && (screenshot_at_ > 0 ? frame >= screenshot_at_ : entered);
    if (window_) {
        // Leaving here skips a screenshot due in this very frame; taken_ is still false, so
        // finish() takes it.
        if (!window_->poll(input_, engine::Scene::current())) return false;
        // A resized window is a new screen size: the canvas follows it.
        if (window_->width() != engine::App::screen_width() ||
            window_->height() != engine::App::screen_height())
            engine::App::set_screen(window_->width(), window_->height());
        draw();
        window_->present(*frame_);
    } else if (due) {
        draw();
    }
    if (due) save_screenshot();
    return true;
}

bool Pictures::finish() {
    if (!screenshot_.empty() && !taken_) {
        // Drawn afresh because, without a window, no frame may have been drawn yet and frame_
        // would be null.
        draw();
        if (window_) window_->present(*frame_);
        save_screenshot();
    }
    return !failed_;
}

void Pictures::save_screenshot() {
    // Set before the attempt, so a failed write is not repeated on each later frame or in
    // finish(); failed_ carries the failure to finish()'s result.
    taken_ = true;
    try {
        // With a window, what it shows; otherwise the frame drawn off screen.
        const auto shot = window_ ? window_->read_back() : frame_;
        engine::files().write(screenshot_, engine::ImageConversion::encode_to_png(*shot));
    } catch (const std::exception& e) {
        failed_ = true;
        std::fprintf(stderr, "dlaunch: cannot write the screenshot: %s\n", e.what());
    }
}

}  // namespace

std::string unavailable(const Options&) {
    return {};
}

std::unique_ptr<FrameOutput> open_frame_output(const Options& o) {
    return std::make_unique<Pictures>(o);
}

}  // namespace dlaunch::host
