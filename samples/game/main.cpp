// The sample game: the "Assembly-CSharp" that the launcher starts through Main.startGameHotFix.
// It reports that it started, shows one remote picture with an image view, lets the launch screen
// go, and once the screen has faded out and the picture has arrived asks the application to
// quit: a whole boot, from the first download to the game, with an end that a test or a demo can
// wait for.
#include <chrono>
#include <cstdlib>
#include <string>

#include "boot/dlaunch.h"
#include "engine/module_api.h"
#include "engine/ref.h"
#include "engine/scene.h"
#include "engine/ui_alpha_group.h"
#include "engine/ui_rect.h"
#include "net/image_cdn.h"
#include "runtime/e_api.h"
#include "util/eutil.h"

extern "C" const char* sample_game_metadata_build();

// The demo's second release is this game built with SAMPLE_GAME_RELEASE=2: a code edit, as a
// game team ships one.
#ifndef SAMPLE_GAME_RELEASE
#define SAMPLE_GAME_RELEASE 1
#endif
// The start line's words; the delta benchmark builds the game with others (a string edit).
#ifndef SAMPLE_GAME_STARTED
#define SAMPLE_GAME_STARTED "the game started"
#endif

namespace {

using dlaunch::Dlaunch;
using dlaunch::E_api;
using dlaunch::Eutil;
namespace engine = dlaunch::engine;

// The launch component and the panel it fades; both read as null once the fade has finished
// (the fade destroys the panel and then the component).
engine::Ref<Dlaunch> launch_screen;
engine::Ref<engine::UiAlphaGroup> launch_panel;
// The remote picture: "logo" is fetched from the content root's _ads/logo.png, or read from the
// copy an earlier boot left in the data folder.
engine::Ref<dlaunch::Image_cdn> picture;
bool picture_arrived = false;

void report(const std::string& line) {
    Eutil::log2file(line);
    Eutil::log(line);
}

void show_picture(engine::SceneObject* stage) {
    engine::SceneObject* o = stage ? stage->add_child("sample_picture")
                                   : engine::Scene::current().create("sample_picture");
    o->add_component<engine::UiRect>();
    auto* view = o->add_component<dlaunch::Image_cdn>();
    view->uname = "logo";
    view->sizeType = dlaunch::enumSizeMatchType::nativeSize;
    picture = view;
}

// The view shows its image once the picture has been handled: the picture itself, or the
// cache's placeholder when the download failed.
void check_picture() {
    if (picture_arrived || !picture || !picture->img || !picture->img->enabled) return;
    picture_arrived = true;
    std::string what = "no texture";
    if (const auto& tex = picture->img->texture)
        what = tex->name + " " + std::to_string(tex->width()) + "x" + std::to_string(tex->height());
    report("[sample game] the picture arrived: " + what);
}

void on_frame() {
    // The first frame after the start ran: the release works, the launcher may keep it as the
    // one to fall back to.
    static bool healthy = false;
    if (!healthy) {
        healthy = true;
        E_api::markHealthy();
    }
    check_picture();
#if SAMPLE_GAME_RELEASE >= 2
    // Release 2 counts the frames the launch screen took to fade.
    static int frames = 0;
    ++frames;
#endif
    if (launch_screen || launch_panel || !picture_arrived) return;
    // DLAUNCH_SAMPLE_PLAY_MS keeps the game playing that long after its screen faded, for a
    // benchmark of the frames while an optional update downloads in the background.
    static const auto started = std::chrono::steady_clock::now();
    if (const char* ms = std::getenv("DLAUNCH_SAMPLE_PLAY_MS");
        ms && std::chrono::steady_clock::now() - started < std::chrono::milliseconds(std::atol(ms)))
        return;
#if SAMPLE_GAME_RELEASE >= 2
    report("[sample game] the launch screen has faded after " + std::to_string(frames) +
           " frames, quitting");
#else
    report("[sample game] the launch screen has faded, quitting");
#endif
    E_api::onUpdate = nullptr;
    E_api::exitApp();
}

void start_game() {
    report(std::string("[sample game] Main.startGameHotFix: " SAMPLE_GAME_STARTED " (") +
           sample_game_metadata_build() + ")");
    engine::SceneObject* stage = nullptr;
    if (Dlaunch* d = Dlaunch::inst) {
        launch_screen = d;
        launch_panel = d->cg.get();
        stage = d->object();
    }
    show_picture(stage);
    E_api::onUpdate = &on_frame;
    Dlaunch::stopSplash(1);
}

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
