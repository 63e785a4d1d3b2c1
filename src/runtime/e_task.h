#pragma once
// E_task: the main-thread scheduler, three static lists of actions run by the frame host once
// per frame. Main thread only; worker tasks must not touch the lists.
#include <vector>

#include "engine/export.h"
#include "util/callbacks.h"

namespace dlaunch {

class DLAUNCH_EXPORT E_task {
  public:
    // The lists are readable by the game; change them through add/rem. No list holds two equal
    // actions. They live for the whole process and are never replaced.

    // Run every frame until removed, in order of addition.
    static std::vector<Action> _update;
    // Run once, in the next later pass, then dropped; in order of addition.
    static std::vector<Action> _later;
    // One runs per frame, in rotation; the first is the next to run.
    static std::vector<Action> _frame;

    // Each add appends unless an equal action is listed (then false, nothing changes) or cb is
    // empty; each rem removes the first equal action (false when none).
    static bool addUpdate(const Action& cb);
    static bool remUpdate(const Action& cb);
    static bool addLater(const Action& cb);
    static bool remLater(const Action& cb);
    static bool addFrame(const Action& cb);
    static bool remFrame(const Action& cb);

    // One frame: the next frame action, then every update action, then the later actions.
    // The update and later passes walk a snapshot, so changes made by actions take effect from
    // the next pass on; a later action added during the frame or update pass runs in this frame.
    // Failures are logged and never stop a pass. Allocates nothing once the lists have reached
    // their working size. Not re-entrant: called from an action it logs an error and returns.
    static void update();
    // Drops the update and frame actions and runs the pending later actions once; the lists
    // stay usable. Not re-entrant, like update.
    static void exit();

  private:
    // Snapshot of the pass being walked, reused by every pass.
    static std::vector<Action> _tmp;
    static bool _running;

    // Empties dst, then appends src from last to first.
    static void copy(const std::vector<Action>& src, std::vector<Action>& dst);
    template <class... Tag>
    static void run_snapshot(const Tag&... tag);
};

}  // namespace dlaunch
