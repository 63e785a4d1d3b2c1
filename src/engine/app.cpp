/*
 * Keeps what is known about the running application in one process-wide record and gives access to
 * it through static getters and setters. Nothing here asks the operating system: a getter returns
 * the starting value until a setter replaces it, so the platform and folders must be set before
 * code such as E_ini::_init reads them. The to_string functions stand apart and touch no state.
 */
#include "engine/app.h"

#include <cstdio>

namespace dlaunch::engine {

namespace {
struct State {
    Platform platform = Platform::other;
    // With these starting values E_ini::_init works under "./", and the empty streaming folder
    // makes E_ini::source_root fall back to "./StreamingAssets/".
    std::string data = ".";
    std::string persistent = ".";
    std::string streaming;
    bool playing = true;
    int width = 720, height = 1280;
    Rect safe{0, 0, 720, 1280};
    Reachability reach = Reachability::via_local_area_network;
};
State& state() {
    // Being local to the function, the record is built on first use, so static initialisers in
    // other files can call App too.
    static State s;
    return s;
}
}  // namespace

const char* to_string(Platform p) {
    switch (p) {
        case Platform::android_player:
            return "Android";
        case Platform::ios_player:
            return "IPhonePlayer";
        case Platform::macos_editor:
            return "OSXEditor";
        case Platform::other:
            return "Other";
    }
    // Reached only by a value cast from outside the enumerators.
    return "?";
}

const char* to_string(Reachability r) {
    switch (r) {
        case Reachability::not_reachable:
            return "NotReachable";
        case Reachability::via_carrier_data_network:
            return "ReachableViaCarrierDataNetwork";
        case Reachability::via_local_area_network:
            return "ReachableViaLocalAreaNetwork";
    }
    return "?";
}

std::string to_string(const Rect& r) {
    char buf[96];
    // snprintf cuts the text at 95 characters plus the terminator, so huge coordinates shorten the
    // result instead of overrunning buf.
    std::snprintf(buf, sizeof buf, "(x:%.2f, y:%.2f, width:%.2f, height:%.2f)", r.x, r.y, r.width,
                  r.height);
    return buf;
}

Platform App::platform() {
    return state().platform;
}
void App::set_platform(Platform p) {
    state().platform = p;
}
bool App::is_mobile_platform() {
    return state().platform == Platform::android_player || state().platform == Platform::ios_player;
}

const std::string& App::data_path() {
    // The reference is to the live record, so a copy is needed to keep the old path across
    // set_data_path.
    return state().data;
}
const std::string& App::persistent_data_path() {
    return state().persistent;
}
const std::string& App::streaming_assets_path() {
    return state().streaming;
}
void App::set_data_path(std::string path) {
    state().data = std::move(path);
}
void App::set_persistent_data_path(std::string path) {
    state().persistent = std::move(path);
}
void App::set_streaming_assets_path(std::string path) {
    state().streaming = std::move(path);
}

bool App::is_playing() {
    return state().playing;
}
void App::set_playing(bool playing) {
    state().playing = playing;
}

int App::screen_width() {
    return state().width;
}
int App::screen_height() {
    return state().height;
}
Rect App::safe_area() {
    return state().safe;
}
void App::set_screen(int width, int height) {
    state().width = width;
    state().height = height;
    state().safe = Rect{0, 0, static_cast<float>(width), static_cast<float>(height)};
}
void App::set_safe_area(Rect area) {
    state().safe = area;
}

Reachability App::reachability() {
    return state().reach;
}
void App::set_reachability(Reachability r) {
    state().reach = r;
}

}  // namespace dlaunch::engine
