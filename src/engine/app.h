#pragma once
// The application as the platform reports it: who we run as, where our folders are, whether the
// game is playing, the screen and the network. Everything is settable, so tests (and the host
// program) run the Android, iOS and editor branches here. Frame rate, run-in-background, sleep
// time-out and quitting are the frame loop's (FrameLoop::shared()). Main thread only.
#include <string>

#include "engine/export.h"

namespace dlaunch::engine {

enum class Platform { android_player, ios_player, macos_editor, other };

enum class Reachability { not_reachable, via_carrier_data_network, via_local_area_network };

// A rectangle in screen pixels or UI units.
struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

DLAUNCH_EXPORT const char* to_string(Platform p);
DLAUNCH_EXPORT const char* to_string(Reachability r);
DLAUNCH_EXPORT std::string to_string(const Rect& r);

class DLAUNCH_EXPORT App {
  public:
    static Platform platform();
    static void set_platform(Platform p);
    // Android and iOS players.
    static bool is_mobile_platform();

    // The application's data folder (the package file on Android), its persistent data folder and
    // its packaged-assets folder, without trailing "/". The packaged-assets folder may be empty.
    static const std::string& data_path();
    static const std::string& persistent_data_path();
    static const std::string& streaming_assets_path();
    static void set_data_path(std::string path);
    static void set_persistent_data_path(std::string path);
    static void set_streaming_assets_path(std::string path);

    // True in a running game; false for editor tools outside play. True unless set.
    static bool is_playing();
    static void set_playing(bool playing);

    static int screen_width();
    static int screen_height();
    static Rect safe_area();
    // Sets the screen size; the safe area becomes the whole screen unless set after.
    static void set_screen(int width, int height);
    static void set_safe_area(Rect area);

    static Reachability reachability();
    static void set_reachability(Reachability r);
};

}  // namespace dlaunch::engine
