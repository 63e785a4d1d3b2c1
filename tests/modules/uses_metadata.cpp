// An assembly with a symbol that only the metadata module defines.
#include <string>

#include "engine/console.h"
#include "engine/module_api.h"

extern "C" int dlaunch_test_metadata_value();

namespace {
void start_game() {
    dlaunch::engine::Console::info("uses_metadata: metadata says " +
                                   std::to_string(dlaunch_test_metadata_value()));
}
}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
