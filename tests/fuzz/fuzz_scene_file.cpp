// Scene files as the launch screen reads them: the objects, their components and the launch
// component's references, with the pictures the built-in scene carries. A refusal is a
// SceneFileError (or the failure of a picture read), and the scene then keeps nothing.
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/launch_scene.h"
#include "engine/scene.h"
#include "engine/scene_file.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    dlaunch::engine::Scene scene;
    try {
        dlaunch::LaunchScene::load(scene, dlaunch::fuzz::text(data, size), "fuzz.scene.json",
                                   [](const std::string& name) {
                                       const auto b = dlaunch::LaunchScene::builtin_file(name);
                                       if (b.empty()) throw std::runtime_error("no such picture");
                                       return std::vector<uint8_t>(b.begin(), b.end());
                                   });
    } catch (const std::exception&) {
    }
    scene.destroy_all();
    return 0;
}
