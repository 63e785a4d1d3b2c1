// An "Assembly-CSharp" whose Main has startGameHotFix only as a non-public static method, and a
// public instance method: lookups with the wrong flags must not find them.
#include "engine/console.h"
#include "engine/module_api.h"

namespace {
void hidden_start() {
    dlaunch::engine::Console::info("no_entry: private Main.startGameHotFix");
}
}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main",
                               DLAUNCH_PRIVATE_STATIC_METHOD("startGameHotFix", &hidden_start),
                               DLAUNCH_INSTANCE_METHOD("onEnable")))
