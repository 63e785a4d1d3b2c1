#pragma once
// A desktop window through SDL2 that shows frames drawn by UiRenderer and feeds the mouse and
// touches back to the UI as UiInput presses and releases. One window per process; it owns SDL's
// video subsystem while it lives. SDL installs no signal handlers: SIGINT and SIGTERM are the
// program's. Main thread only.
#include <memory>
#include <string>

#include "engine/render/ui_input.h"
#include "engine/scene.h"
#include "engine/texture.h"

struct SDL_Window;

namespace dlaunch::engine {

class UiWindow {
  public:
    // Whether the environment names a display to open a window on (DISPLAY, WAYLAND_DISPLAY,
    // or an SDL_VIDEODRIVER chosen by hand).
    static bool display_present();

    // Opens a resizable window of width x height pixels, smaller when the display is (keeping
    // the shape). Throws std::runtime_error "cannot open a window: REASON", also when SDL finds
    // only a driver that shows nothing (offscreen, dummy) that SDL_VIDEODRIVER did not name.
    UiWindow(const std::string& title, int width, int height);
    ~UiWindow();
    UiWindow(const UiWindow&) = delete;
    UiWindow& operator=(const UiWindow&) = delete;

    // The size of the window's drawing area in pixels; it changes when the user resizes it.
    int width() const;
    int height() const;

    // Shows `frame`, stretched when its size is not the window's. Throws std::runtime_error
    // naming what failed.
    void present(const Texture& frame);
    // What the window shows, at its size.
    std::shared_ptr<Texture> read_back() const;

    // Handles the events that arrived: the left mouse button and fingers press and release on
    // `scene`, at the place they have on the last frame presented. Returns false once the user
    // has closed the window.
    bool poll(UiInput& input, const Scene& scene);

  private:
    SDL_Window* window_ = nullptr;
    int frame_w_ = 0, frame_h_ = 0;
    bool closed_ = false;
};

}  // namespace dlaunch::engine
