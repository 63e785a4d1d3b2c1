// An "Assembly-CSharp" that fails on purpose, built once per fault (FAULT_CRASH_ENTRY: its entry
// point crashes the process; FAULT_CRASH_LOAD: loading it crashes the process; FAULT_THROW_ENTRY:
// its entry point throws), for the crash-loop tests of the boot.
#include <csignal>
#include <stdexcept>

#include "engine/module_api.h"

namespace {

void start_game() {
#if defined(FAULT_CRASH_ENTRY)
    std::raise(SIGSEGV);
#elif defined(FAULT_THROW_ENTRY)
    throw std::runtime_error("faulty_game: the entry point failed on purpose");
#endif
}

#if defined(FAULT_CRASH_LOAD)
// Runs while the runtime loads the module, before any entry point.
[[gnu::constructor]] void crash_while_loading() {
    std::raise(SIGSEGV);
}
#endif

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("startGameHotFix", &start_game)))
