// The sample game: the "Assembly-CSharp" that the launcher starts through Main.startGameHotFix.
// It reports that it started, lets the launch screen go, and once the screen has faded out asks
// the application to quit: a whole boot, from the first download to the game, with an end that
// a test or a demo can wait for.
#include <string>

#include "boot/dlaunch.h"
#include "engine/module_api.h"
#include "engine/ref.h"
#include "engine/ui_alpha_group.h"
#include "runtime/e_api.h"
#include "util/eutil.h"

extern "C" const char* sample_game_metadata_build();

namespace {

using dlaunch::Dlaunch;
using dlaunch::E_api;
using dlaunch::Eutil;

// The launch component and the panel it fades; both read as null once the fade has finished
// (the fade destroys the panel and then the component).
dlaunch::engine::Ref<Dlaunch> launch_screen;
dlaunch::engine::Ref<dlaunch::engine::UiAlphaGroup> launch_panel;

void on_frame() {
    if (launch_screen || launch_panel) return;
    Eutil::log2file("[sample game] the launch screen has faded, quitting");
    Eutil::log("[sample game] the launch screen has faded, quitting");
    E_api::onUpdate = nullptr;
    E_api::exitApp();
}

void start_game() {
    const std::string line = std::string("[sample game] Main.startGameHotFix: the game started (") +
                             sample_game_metadata_build() + ")";
    Eutil::log2file(line);
    Eutil::log(line);
    if (Dlaunch* d = Dlaunch::inst) {
        launch_screen = d;
        launch_panel = d->cg.get();
    }
    E_api::onUpdate = &on_frame;
    Dlaunch::stopSplash(1);
}

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
