// An "Assembly-CSharp" built twice, as game_a and game_b: GAME_TAG tells the builds apart in
// the console lines their methods write.
#include <stdexcept>
#include <string>

#include "engine/console.h"
#include "engine/module_api.h"

namespace {

void say(const char* what) {
    dlaunch::engine::Console::info(std::string(GAME_TAG ": ") + what);
}

void start_game() {
    say("Main.startGameHotFix");
}

void fail() {
    throw std::runtime_error(GAME_TAG ": Main.fail failed on purpose");
}

void ping() {
    say("Tools.ping");
}

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game),
                               DLAUNCH_STATIC_METHOD("fail", &fail)),
                 DLAUNCH_CLASS("Tools", DLAUNCH_STATIC_METHOD("ping", &ping)),
                 DLAUNCH_CLASS("Empty"))
