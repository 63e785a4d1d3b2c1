#pragma once
// The launch scene, built in code: one persistent object carrying the stage, its canvas scaler
// and the launch component, with the panel "s" below it holding the splash, the progress bar
// ("s/splash/prog", whose "fill" is the scaled bar and "loadtip" the hint beneath it) and the
// error window ("s/errWin" with "board/head/title", "board/tip", "board/content" and the
// buttons "board/btns/exit" and "board/btns/wait", each with a "Text" caption). The panel carries
// the alpha group, so fading it out removes every visual part at once.
#include "engine/scene.h"

namespace dlaunch {

class Dlaunch;

class LaunchScene {
  public:
    // Creates the objects in `scene` and returns the launch component, wired to them; it starts in
    // the next frame. The scene owns everything.
    static Dlaunch* build(engine::Scene& scene = engine::Scene::current());
};

}  // namespace dlaunch
