#pragma once
// The launch scene, read from a scene file (engine/scene_file.h): the application's own
// "launch/launch.scene.json" in its packaged assets when it ships one, else the built-in default.
// Besides the engine's components, the file places the launch component, type "Dlaunch", whose
// properties name by path the objects of its references: "stage", "s", "cg" (an alpha group),
// "prog" (the bar that is scaled), "errWin", "err_txt_tip" and "err_txt_content" (text labels).
// Below the launch component's object the scene must have the text label
// "s/splash/prog/loadtip"; below errWin the labels "board/head/title", "board/btns/exit/Text",
// "board/btns/wait/Text" and the buttons "board/btns/exit" and "board/btns/wait". Main thread
// only.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/export.h"
#include "engine/scene.h"
#include "engine/scene_file.h"

namespace dlaunch {

class Dlaunch;

class DLAUNCH_EXPORT LaunchScene {
  public:
    // The scene file's place in the packaged assets; the pictures it names lie beside it.
    static constexpr const char* file_name = "launch/launch.scene.json";

    // Builds the packaged scene file, or the built-in one when the packaged assets
    // (E_ini::source_root) have none, and returns the launch component; it starts in the next
    // frame. The scene owns everything. A scene file that cannot be read or built throws
    // engine::SceneFileError (engine::FileError when it cannot be read) naming the file.
    static Dlaunch* build(engine::Scene& scene = engine::Scene::current());
    // Builds the built-in scene, whatever the packaged assets hold.
    static Dlaunch* build_builtin(engine::Scene& scene = engine::Scene::current());
    // Builds the scene file `text`, named `file` in errors, with exactly one launch component.
    static Dlaunch* load(engine::Scene& scene, std::string_view text, const std::string& file,
                         const engine::SceneFile::ReadFile& read);

    // A file of the built-in scene ("launch.scene.json", its pictures), embedded by the build as
    // it is; empty when there is none. The bytes live as long as the program.
    static std::span<const uint8_t> builtin_file(std::string_view name);
};

}  // namespace dlaunch
