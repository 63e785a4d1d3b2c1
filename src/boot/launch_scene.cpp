#include "boot/launch_scene.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boot/dlaunch.h"
#include "config/e_ini.h"
#include "engine/embedded_file.h"
#include "engine/files.h"
#include "engine/path_rules.h"
#include "engine/ui_button.h"
#include "engine/url_loader.h"

// The built-in scene's files, embedded by the build as binary objects (dlaunch_embed_files in
// cmake/dlaunch_embed.cmake, called from src/CMakeLists.txt).
extern "C" __attribute__((visibility("hidden"))) const dlaunch_embedded_file dlaunch_launch_files[];

namespace dlaunch {

namespace {

using engine::SceneObject;

// The objects below `base` that the launch component finds by name.
void require(const SceneObject& base, const char* path, bool button) {
    // A missing object and an object without the wanted component are refused alike, with the path
    // and its base in the message.
    const SceneObject* o = base.transform_find(path);
    const bool ok = o && (button ? o->get_component<engine::UiButton>() != nullptr
                                 : o->get_component<engine::UiText>() != nullptr);
    if (!ok)
        throw std::runtime_error(std::string("no ") + (button ? "button" : "text label") + " '" +
                                 path + "' below '" + base.path() + "'");
}

void read_dlaunch(engine::SceneFile::Custom& c, Dlaunch*& found) {
    if (found) throw std::runtime_error("a second launch component");
    auto* d = c.object().add_component<Dlaunch>();
    d->stage = &c.component<engine::UiRect>("stage", "UiRect");
    d->s = &c.component<engine::UiRect>("s", "UiRect");
    d->cg = &c.component<engine::UiAlphaGroup>("cg", "UiAlphaGroup");
    d->prog = &c.component<engine::UiRect>("prog", "UiRect");
    SceneObject& win = c.find("errWin");
    // Held weakly, so the component does not keep the window alive and must lock it at each use.
    d->errWin = win.weak();
    d->err_txt_tip = &c.component<engine::UiText>("err_txt_tip", "UiText");
    d->err_txt_content = &c.component<engine::UiText>("err_txt_content", "UiText");
    require(c.object(), "s/splash/prog/loadtip", false);
    require(win, "board/head/title", false);
    require(win, "board/btns/exit", true);
    require(win, "board/btns/exit/Text", false);
    require(win, "board/btns/wait", true);
    require(win, "board/btns/wait/Text", false);
    found = d;
}

std::string text_of(std::span<const uint8_t> b) {
    return std::string(b.begin(), b.end());
}

}  // namespace

Dlaunch* LaunchScene::load(engine::Scene& scene, std::string_view text, const std::string& file,
                           const engine::SceneFile::ReadFile& read) {
    Dlaunch* found = nullptr;
    const auto roots = engine::SceneFile::load(
        scene, text, file, read, [&found](const std::string& type, engine::SceneFile::Custom& c) {
            if (type != "Dlaunch") throw std::runtime_error("unknown component type");
            read_dlaunch(c, found);
        });
    if (!found) {
        // The objects are already in the scene when the component turns out to be missing, so they
        // are removed before the throw.
        for (SceneObject* r : roots) r->destroy();
        throw engine::SceneFileError("Failed to load scene '" + file +
                                     "': no object has the launch component (type \"Dlaunch\")");
    }
    return found;
}

std::span<const uint8_t> LaunchScene::builtin_file(std::string_view name) {
    // The table carries no count: the row with the null name ends the loop, and a table without it
    // would be read past its end.
    for (const dlaunch_embedded_file* f = dlaunch_launch_files; f->name; ++f)
        if (f->name == name) return {f->bytes, f->size};
    return {};
}

Dlaunch* LaunchScene::build_builtin(engine::Scene& scene) {
    return load(scene, text_of(builtin_file("launch.scene.json")), "built-in launch.scene.json",
                [](const std::string& name) {
                    const std::span<const uint8_t> b = builtin_file(name);
                    // An unknown name comes back as an empty span, so an embedded file of zero
                    // bytes would be refused here too.
                    if (b.empty()) throw std::runtime_error("not a built-in file");
                    return std::vector<uint8_t>(b.begin(), b.end());
                });
}

Dlaunch* LaunchScene::build(engine::Scene& scene) {
    const std::string root = E_ini::source_root();
    const std::string file = root + file_name;
    const auto text = engine::read_local(file);
    // Only an absent file leads to the built-in scene; one that is present but faulty throws out
    // of load, so the mistake shows.
    if (!text) return build_builtin(scene);
    // Keeps the slash: "launch/launch.scene.json" under the root gives the root plus "launch/", to
    // which a picture's name is appended directly.
    const std::string folder = file.substr(0, file.rfind('/') + 1);
    return load(scene, text_of(*text), file, [&folder](const std::string& name) {
        // Pictures stay in the scene's folder.
        if (!path_rules::stays_in_folder(name))
            throw std::runtime_error("the name leaves the scene's folder");
        auto bytes = engine::read_local(folder + name);
        if (!bytes) throw std::runtime_error("no such file '" + folder + name + "'");
        return std::move(*bytes);
    });
}

}  // namespace dlaunch
