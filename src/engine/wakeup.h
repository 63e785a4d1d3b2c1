#pragma once
// The main thread's early wake between frames: the threads that finish its work ring it (a
// continuation posted, a transfer ended, a job of a batch done), and a frame loop that allows
// early frames waits on it instead of sleeping the frame time out, so a chain of dependent steps
// does not cost a frame time per step.
#include <chrono>

#include "engine/export.h"

namespace dlaunch::engine::wakeup {

// Any thread; cheap when nobody waits.
DLAUNCH_EXPORT void ring();
// Waits until `deadline` or a ring since the last wait returned; true when rung.
bool wait_until(std::chrono::steady_clock::time_point deadline);

}  // namespace dlaunch::engine::wakeup
