/*
 * Connects frames held in memory to an SDL2 window. The constructor starts SDL's video subsystem
 * and creates the window, present copies a frame onto the window's surface and records its size,
 * and poll uses that size to turn pointer positions into frame pixels for UiInput. Until the first
 * present, the recorded size is the one the window was created with.
 */
#include "engine/render/ui_window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace dlaunch::engine {

namespace {

std::runtime_error sdl_error(const std::string& what) {
    return std::runtime_error(what + ": " + SDL_GetError());
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v;
}

// The SDL mouse id of events that SDL makes from touches; those come as finger events too.
bool from_touch(Uint32 which) {
    return which == SDL_TOUCH_MOUSEID;
}

}  // namespace

bool UiWindow::display_present() {
    return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY") || env_set("SDL_VIDEODRIVER");
}

UiWindow::UiWindow(const std::string& title, int width, int height) {
    // Set before the subsystem starts, since SDL decides about its signal handlers while starting.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) throw sdl_error("cannot open a window");
    // When no display answers SDL falls back to drivers that draw into memory: no window anyone
    // sees. They count only when chosen by hand, as the tests of this class do.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!env_set("SDL_VIDEODRIVER") && driver &&
        (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        // The destructor does not run when a constructor throws, so the subsystem has to be shut
        // down here.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw std::runtime_error(std::string("cannot open a window: no display answered (SDL "
                                             "offered only its ") +
                                 driver + " driver, which shows nothing)");
    }
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.h > 0 && height > usable.h * 9 / 10) {
        const int h = std::max(1, usable.h * 9 / 10);
        // Uses the old height, so it must come before height is overwritten: 1200 x 1800 on a
        // display with 1000 usable rows becomes 600 x 900.
        width = std::max(1, width * h / height);
        height = h;
    }
    window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                               height, SDL_WINDOW_RESIZABLE);
    if (!window_) {
        // The message is built first because shutting the subsystem down may change SDL's last
        // error.
        const auto e = sdl_error("cannot open a window");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        throw e;
    }
    frame_w_ = width;
    frame_h_ = height;
}

UiWindow::~UiWindow() {
    // The window goes before the subsystem it belongs to.
    SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

int UiWindow::width() const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return w;
}

int UiWindow::height() const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return h;
}

void UiWindow::present(const Texture& frame) {
    if (!frame.alive()) return;
    // Asked for on each call, because a resize makes the earlier surface invalid.
    SDL_Surface* target = SDL_GetWindowSurface(window_);
    if (!target) throw sdl_error("cannot draw into the window");
    // Wraps the frame's own pixels without copying them, so the frame must outlive src. The blit
    // only reads them, which is why the const_cast does no harm.
    SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(frame.pixels().data()), frame.width(), frame.height(), 32,
        frame.width() * 4, SDL_PIXELFORMAT_RGBA32);
    if (!src) throw sdl_error("cannot wrap the frame for the window");
    // A surface with alpha blends by default; translucent pixels would then mix with the previous
    // picture instead of replacing it.
    SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
    const bool same = frame.width() == target->w && frame.height() == target->h;
    const int rc = same ? SDL_BlitSurface(src, nullptr, target, nullptr)
                        : SDL_BlitScaled(src, nullptr, target, nullptr);
    // Freed before the result is checked, so the throw below does not leak it.
    SDL_FreeSurface(src);
    if (rc != 0) throw sdl_error("cannot copy the frame into the window");
    if (SDL_UpdateWindowSurface(window_) != 0) throw sdl_error("cannot show the window");
    frame_w_ = frame.width();
    frame_h_ = frame.height();
}

std::shared_ptr<Texture> UiWindow::read_back() const {
    SDL_Surface* shown = SDL_GetWindowSurface(window_);
    if (!shown) throw sdl_error("cannot read the window");
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(shown, SDL_PIXELFORMAT_RGBA32, 0);
    if (!rgba) throw sdl_error("cannot read the window");
    auto t = Texture::create(rgba->w, rgba->h);
    SDL_LockSurface(rgba);
    // Copied row by row because SDL may pad its rows (pitch), while the texture's rows are packed
    // at 4 bytes per pixel.
    for (int y = 0; y < rgba->h; ++y)
        std::memcpy(t->pixels().data() + static_cast<size_t>(y) * rgba->w * 4,
                    static_cast<const uint8_t*>(rgba->pixels) + y * rgba->pitch,
                    static_cast<size_t>(rgba->w) * 4);
    SDL_UnlockSurface(rgba);
    SDL_FreeSurface(rgba);
    // The window has no alpha of its own: what it shows is opaque.
    for (size_t i = 3; i < t->pixels().size(); i += 4) t->pixels()[i] = 255;
    return t;
}

bool UiWindow::poll(UiInput& input, const Scene& scene) {
    // Window coordinates to the last frame's pixels.
    const float kx = static_cast<float>(frame_w_) / static_cast<float>(std::max(1, width()));
    // A frame 600 high in a window 300 high gives 2, so a click at y = 100 lands on 200. The max
    // avoids dividing by a zero size.
    const float ky = static_cast<float>(frame_h_) / static_cast<float>(std::max(1, height()));
    // Finger ids are masked to 31 bits below and so are never negative, which keeps them apart
    // from the mouse.
    constexpr int mouse = -1;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                closed_ = true;
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
                break;
            case SDL_MOUSEBUTTONDOWN:
                // Without the touch test, one tap would press under two ids and could click twice.
                if (e.button.button == SDL_BUTTON_LEFT && !from_touch(e.button.which))
                    input.press(mouse, scene, frame_w_, frame_h_, e.button.x * kx, e.button.y * ky);
                break;
            case SDL_MOUSEBUTTONUP:
                if (e.button.button == SDL_BUTTON_LEFT && !from_touch(e.button.which))
                    input.release(mouse, scene, frame_w_, frame_h_, e.button.x * kx,
                                  e.button.y * ky);
                break;
            case SDL_FINGERDOWN:
                // SDL gives finger positions as fractions of the window, so they are scaled by the
                // frame size directly and not by kx and ky. The release must mask the id in the
                // same way to find this press.
                input.press(static_cast<int>(e.tfinger.fingerId & 0x7fffffff), scene, frame_w_,
                            frame_h_, e.tfinger.x * frame_w_, e.tfinger.y * frame_h_);
                break;
            case SDL_FINGERUP:
                input.release(static_cast<int>(e.tfinger.fingerId & 0x7fffffff), scene, frame_w_,
                              frame_h_, e.tfinger.x * frame_w_, e.tfinger.y * frame_h_);
                break;
            default:
                break;
        }
    }
    // closed_ is never reset, so later calls keep returning false.
    return !closed_;
}

}  // namespace dlaunch::engine
