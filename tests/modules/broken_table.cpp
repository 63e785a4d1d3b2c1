// Tables the module macros must refuse at compile time; the build of each case is expected to
// fail with the message its test names.
#include "engine/module_api.h"

namespace {
[[maybe_unused]] void start_game() {}
}  // namespace

#if defined(BROKEN_DUPLICATE_CLASS)
DLAUNCH_ASSEMBLY("Assembly-CSharp", DLAUNCH_CLASS("Main"), DLAUNCH_CLASS("Main"))
#elif defined(BROKEN_DUPLICATE_METHOD)
DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game),
                               DLAUNCH_INSTANCE_METHOD("startGameHotFix")))
#elif defined(BROKEN_NO_FUNCTION)
DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", nullptr)))
#elif defined(BROKEN_EMPTY_NAME)
DLAUNCH_ASSEMBLY("", DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
#endif
