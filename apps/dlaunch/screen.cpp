/*
 * Copies what the launch scene shows into a ScreenState, formats it as one line and writes that
 * line to a stream. read_screen and render keep no state; TerminalScreen remembers the last line
 * and whether it stands on the terminal, and show, clear and finish pass that flag between them.
 * ScreenConsoleSink clears the line before each message, and the next show draws it again.
 */
#include "screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "boot/dlaunch.h"
#include "engine/ui_rect.h"
#include "engine/ui_text.h"

namespace dlaunch::host {

namespace {

std::string text_at(const engine::SceneObject* base, const char* path) {
    const engine::SceneObject* o = base ? base->transform_find(path) : nullptr;
    const engine::UiText* t = o ? o->get_component<engine::UiText>() : nullptr;
    return t ? t->text : std::string();
}

// Columns a UTF-8 text takes; CJK and other wide characters count two.
size_t columns(const std::string& s, size_t limit, size_t* bytes_within) {
    size_t cols = 0, i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, cut to what is left of the string so a broken tail
        // cannot run past the end.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        len = std::min(len, s.size() - i);
        const size_t w = len >= 3 ? 2 : 1;
        // Stops before a character that would not fit: with limit 3, the first of two wide
        // characters is kept (2 columns) and the second is left out whole.
        if (cols + w > limit) break;
        cols += w;
        i += len;
    }
    if (bytes_within) *bytes_within = i;
    return cols;
}

size_t terminal_width(std::FILE* out) {
    winsize ws{};
    // One column stays free so the cursor does not wrap; a stream that is no terminal gets 79.
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1u;
    return 79;
}

}  // namespace

ScreenState read_screen(const engine::SceneObject* root) {
    ScreenState s;
    // The launch component's references, so a restyled scene shows on the terminal too.
    const Dlaunch* launch = root ? root->get_component<Dlaunch>() : nullptr;
    if (!launch) return s;
    s.present = true;
    if (const engine::UiRect* bar = launch->prog.get())
        s.progress = std::clamp(bar->local_scale.x, 0.0f, 1.0f);
    s.tip = text_at(root, "s/splash/prog/loadtip");
    const engine::SceneObject* win = launch->errWin.lock().get();
    if (win && win->active_self()) {
        s.error_shown = true;
        s.error_title = text_at(win, "board/head/title");
        if (const engine::UiText* t = launch->err_txt_tip.get()) s.error_tip = t->text;
        if (const engine::UiText* t = launch->err_txt_content.get()) s.error_content = t->text;
    }
    return s;
}

std::string render(const ScreenState& s) {
    if (!s.present) return "[launch screen closed]";
    constexpr int width = 20;
    // 0.456 prints as 46% with 9 of 20 cells filled, since each is rounded on its own.
    const int pct = static_cast<int>(std::lround(s.progress * 100));
    // Clamped, so a progress outside [0, 1] cannot ask for a negative run of characters.
    const int filled = std::clamp(static_cast<int>(std::lround(s.progress * width)), 0, width);
    std::string line = "[";
    line.append(filled, '#').append(width - filled, '.').append("] ");
    const std::string num = std::to_string(pct);
    // The min keeps the unsigned subtraction from wrapping when the number has more than three
    // characters.
    line += std::string(3 - std::min<size_t>(3, num.size()), ' ') + num + "% " + s.tip;
    if (s.error_shown) line += " | " + s.error_title + ": " + s.error_tip + " — " + s.error_content;
    return line;
}

TerminalScreen::TerminalScreen(std::FILE* out, bool redraw_in_place)
    : out_(out), in_place_(redraw_in_place) {}

void TerminalScreen::show(const ScreenState& s) {
    // Compared as printed: progress that moves within one percent changes nothing on screen.
    std::string line = render(s);
    // After clear the same line is drawn again in place; on a plain stream a repeat stays silent.
    // last_ holds the untrimmed text.
    if (have_last_ && line == last_ && (drawn_ || !in_place_)) return;
    have_last_ = true;
    last_ = line;
    if (in_place_) {
        // A line wider than the terminal would wrap, and \r would then redraw only its end.
        size_t keep = line.size();
        columns(line, terminal_width(out_), &keep);
        line.resize(keep);
        std::fprintf(out_, "\r\033[K%s", line.c_str());
        drawn_ = true;
    } else {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void TerminalScreen::clear() {
    if (!in_place_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

void TerminalScreen::finish() {
    if (!in_place_ || !drawn_) return;
    std::fputc('\n', out_);
    std::fflush(out_);
    // The cursor now stands on a new line, so a later clear has nothing to erase.
    drawn_ = false;
}

void ScreenConsoleSink::write(engine::LogKind kind, std::string_view text, std::string_view stack) {
    screen_.clear();
    err_.write(kind, text, stack);
}

}  // namespace dlaunch::host
