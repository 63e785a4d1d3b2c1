#pragma once
// The launch screen drawn on a terminal: the progress bar with its percent, the loading tip and,
// while it is shown, the error window's title, tip and explanation. On a terminal one line is
// redrawn in place; elsewhere a line is printed each time what it shows changes. Main thread
// only.
#include <cstdio>
#include <memory>
#include <string>

#include "engine/console.h"
#include "engine/scene_object.h"

namespace dlaunch::host {

// What the launch screen shows, read from the scene.
struct ScreenState {
    bool present = false;  // false once the launch screen has faded out
    float progress = 0;
    std::string tip;
    bool error_shown = false;
    std::string error_title;
    std::string error_tip;
    std::string error_content;
    friend bool operator==(const ScreenState&, const ScreenState&) = default;
};

// `root` is the object that carries the launch component (it outlives the launch screen).
ScreenState read_screen(const engine::SceneObject* root);
// One line of text; no line end.
std::string render(const ScreenState& s);

class TerminalScreen {
  public:
    // `out` must stay open while the screen is used.
    TerminalScreen(std::FILE* out, bool redraw_in_place);

    void show(const ScreenState& s);
    // Clears a line drawn in place, so another message can be written; the next show redraws.
    void clear();
    // Ends a line drawn in place.
    void finish();

  private:
    std::FILE* out_;
    bool in_place_;
    bool drawn_ = false;
    bool have_last_ = false;
    std::string last_;
};

// Console messages to standard error, each first clearing the screen's line so the two do not
// garble each other.
class ScreenConsoleSink final : public engine::ConsoleSink {
  public:
    explicit ScreenConsoleSink(TerminalScreen& screen) : screen_(screen) {}
    void write(engine::LogKind kind, std::string_view text, std::string_view stack) override;

  private:
    TerminalScreen& screen_;
    engine::StderrSink err_;
};

}  // namespace dlaunch::host
