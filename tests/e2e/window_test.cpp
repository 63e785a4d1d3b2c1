// dlaunch with its window, on a virtual X display (Xvfb), booting the sample game from the
// loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "e2e/e2e.h"
#include "engine/texture.h"

namespace dlaunch::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";

class Window : public E2e {};

TEST_F(Window, BootsInAWindowOnAnXDisplayAndScreenshotsIt) {
    ASSERT_TRUE(std::filesystem::exists(kXvfbRun)) << "./run deps installs xvfb";
    // Under the sanitizers: SDL's X11 and D-Bus libraries keep allocations to the end of the
    // process, some in libraries SDL has already unloaded, so no suppression can name them. The
    // window's own code is leak-checked under SDL's dummy driver (tests/render).
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    std::vector<std::string> args = host_args("data", 60);
    std::replace(args.begin(), args.end(), std::string("--headless"), std::string("--window"));
    // Some 25 frames after the game's entry point ran: the bar fills on its way to the fade.
    args.insert(args.end(), {"--screenshot", path("window.png"), "--screenshot-at", "40"});
    args.insert(args.begin(), {kXvfbRun, "-a", "-s", "-screen 0 1280x1024x24"});
    const test::Run r = boot(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(kGameStarted));
    EXPECT_THAT(r.err, Not(HasSubstr("stays on the terminal")));
    // The terminal view is kept beside the window.
    EXPECT_THAT(r.out, HasSubstr("[launch screen closed]"));

    const std::string png = read_file(path("window.png"));
    auto shot = engine::Texture::create(1, 1);
    ASSERT_TRUE(shot->load_image({reinterpret_cast<const uint8_t*>(png.data()), png.size()}))
        << engine::Texture::last_error();
    // The window's size, not the off-screen one: the moon bright in the night sky, and the bar
    // (at 6/7 of the height, 5/6 of the width) partly gold.
    ASSERT_EQ(shot->width(), 450);
    ASSERT_EQ(shot->height(), 800);
    EXPECT_GT(shot->pixel(315, 152)[0], 200);
    EXPECT_LT(shot->pixel(10, 10)[0], 60);
    int gold = 0;
    for (int x = 37; x < 413; ++x) {
        const auto p = shot->pixel(x, 800 * 1140 / 1280);
        if (p[0] > 150 && p[0] > p[2] + 60) ++gold;
    }
    EXPECT_GT(gold, 40);
    EXPECT_LT(gold, 370);
}

}  // namespace
}  // namespace dlaunch::test
