#pragma once
// E_runtime: the frame host, a component on the persistent object "__runtime", reached as
// E_api::runtime. Owned by that object; start-up adds it. Frame-stepped routines of other parts
// (file loading, the copy queue) run on it. Main thread only.
#include "engine/component.h"
#include "engine/export.h"

namespace dlaunch {

class DLAUNCH_EXPORT E_runtime : public engine::Component {
  public:
    E_runtime() = default;
    // Out of line, so the type's identity lives in the library that game modules link against.
    ~E_runtime() override;

    // Set by the launch screen once the game's entry method has returned; read by the game only.
    bool isLaunch = false;

  protected:
    // Once per frame: stamps E_api::timeNow, runs the task lists, steps the safe-area adapter,
    // then calls E_api::onUpdate. Only onUpdate is guarded: its failure goes to the console's
    // exception channel (and from there to the log file) and the hook stays set.
    void update() override;
    // Logs how long the run lasted, as an error record so that it reaches the log file at any
    // level; E_api::runtime no longer points here afterwards.
    void on_destroy() override;
};

}  // namespace dlaunch
