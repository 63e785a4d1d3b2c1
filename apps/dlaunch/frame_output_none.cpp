// The frame output of a build without the window (DLAUNCH_WINDOW=OFF): no SDL2, so no window and
// no renderer, whose text needs SDL2_ttf. The launch screen shows on the terminal only; --window
// and --screenshot are refused before anything starts.
#include "frame_output.h"

namespace dlaunch::host {

namespace {

class TerminalOnly final : public FrameOutput {
  public:
    bool after_frame(int64_t, bool) override { return true; }
    bool finish() override { return true; }
};

}  // namespace

std::string unavailable(const Options& o) {
    constexpr const char* why =
        "this build of dlaunch has no window and no renderer (configured "
        "with DLAUNCH_WINDOW=OFF, without SDL2)";
    if (o.view == Options::View::window) return std::string("--window: ") + why;
    if (!o.screenshot.empty()) return std::string("--screenshot: ") + why;
    return {};
}

std::unique_ptr<FrameOutput> open_frame_output(const Options&) {
    return std::make_unique<TerminalOnly>();
}

}  // namespace dlaunch::host
