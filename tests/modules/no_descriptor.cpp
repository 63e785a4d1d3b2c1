// A shared object without a descriptor. It reports being loaded and unloaded, so a test can see
// that a refused module does not stay behind.
#include "engine/console.h"

namespace {
struct Presence {
    Presence() { dlaunch::engine::Console::info("no_descriptor: loaded"); }
    ~Presence() { dlaunch::engine::Console::info("no_descriptor: unloaded"); }
} presence;
}  // namespace
