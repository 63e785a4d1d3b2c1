#pragma once
// A button: a list of click handlers that click() runs. The input layer calls click() when the
// button is pressed; tests call it directly. Main thread only.
#include <cstddef>
#include <vector>

#include "engine/component.h"
#include "engine/delegate.h"
#include "engine/export.h"

namespace dlaunch::engine {

class DLAUNCH_EXPORT UiButton : public Component {
  public:
    using Handler = Delegate<void()>;

    bool interactable = true;

    // Handlers run in the order they were added; adding an equal handler twice runs it twice.
    void add_listener(Handler h);
    // Removes the first handler equal to h; false when there is none.
    bool remove_listener(const Handler& h);
    void remove_all_listeners();
    size_t listener_count() const { return handlers_.size(); }

    // Interactable, alive, active in the hierarchy, and no alpha group above switches it off.
    bool can_click() const;
    // When can_click(), runs the handlers that were there when the click began (a handler that
    // adds or removes handlers changes the next click). A handler's failure is written to the
    // console's exception channel and the next handler still runs. Returns whether it clicked.
    bool click();

  private:
    std::vector<Handler> handlers_;
};

}  // namespace dlaunch::engine
