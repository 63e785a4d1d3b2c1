// An "Assembly-CSharp" whose methods cross the module boundary with the engine's types: one
// throws the engine's FileError, one catches the FileError that the engine throws, one casts a
// component that the test made and adds one of its own, and one reports the addresses it reaches
// for the engine's console and scene. Built with LINK dlaunch_engine, as game modules may be.
#include <cstdint>
#include <string>

#include "engine/component.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/module_api.h"
#include "engine/scene.h"
#include "engine/ui_rect.h"

namespace {

namespace engine = dlaunch::engine;

void say(const std::string& what) {
    engine::Console::info("boundary: " + what);
}

// A component of the module's own.
class Marker : public engine::Component {};

void throw_file_error() {
    throw engine::FileError("open", "boundary.bin", "thrown by the module");
}

void catch_file_error() {
    try {
        engine::files().read("/nonexistent-dlaunch-boundary/file.bin");
        say("the engine did not throw");
    } catch (const engine::FileError& e) {
        say(std::string("caught the engine's FileError, code ") + std::to_string(e.code()));
    } catch (...) {
        say("caught something else than a FileError");
    }
}

void cast_components() {
    engine::SceneObject* o = engine::Scene::current().find("boundary");
    if (o == nullptr) return say("no object 'boundary'");
    say(o->get_component<engine::UiRect>() ? "found the UiRect" : "found no UiRect");
    o->add_component<Marker>();
}

std::string address(const void* p) {
    return std::to_string(reinterpret_cast<uintptr_t>(p));
}

void report_addresses() {
    say("Console::info " + address(reinterpret_cast<const void*>(&engine::Console::info)));
    say("Scene::current " + address(&engine::Scene::current()));
}

}  // namespace

DLAUNCH_ASSEMBLY("Assembly-CSharp",
                 DLAUNCH_CLASS("Main", DLAUNCH_STATIC_METHOD("throwFileError", &throw_file_error),
                               DLAUNCH_STATIC_METHOD("catchFileError", &catch_file_error),
                               DLAUNCH_STATIC_METHOD("castComponents", &cast_components),
                               DLAUNCH_STATIC_METHOD("reportAddresses", &report_addresses)))
