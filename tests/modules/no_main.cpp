// An "Assembly-CSharp" whose entry point sits in another class than Main.
#include "engine/module_api.h"

namespace {
void start_game() {}
}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Other", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
