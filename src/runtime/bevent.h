#pragma once
// Bevent: a publish-and-subscribe bus keyed by 32-bit event numbers. Events carry no data; a
// handler's result decides whether it stays subscribed. Main thread only; nothing is guarded.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/export.h"
#include "util/callbacks.h"

namespace dlaunch {

class DLAUNCH_EXPORT Bevent {
  public:
    Bevent();
    // Performs reset. A dispatch of this bus still running further up the stack (a handler that
    // destroyed the bus) ends after its current handler without touching the bus again.
    ~Bevent();
    // A running dispatch refers to its bus, so a bus is not copied or moved.
    Bevent(const Bevent&) = delete;
    Bevent& operator=(const Bevent&) = delete;

    // A free tag for the owner; the bus never reads it.
    int32_t id = 0;
    // Handlers per event, in order of addition, no two equal. An event keeps its list (possibly
    // empty) from its first add until reset.
    std::unordered_map<int32_t, std::vector<Rtn_int>> data;
    // The events being dispatched now, outermost first.
    std::vector<int32_t> _evts_on;

    // Appends cb to the event's list; false (and no change) when an equal handler is there or
    // cb is empty.
    bool add(int32_t evtName, const Rtn_int& cb);
    // Removes the first handler equal to cb; false when there is none.
    bool rem(int32_t evtName, const Rtn_int& cb);
    // Empties the event's list (which stays) and returns how many handlers it had.
    int32_t clear(int32_t evtName);

    // Calls the event's handlers in order of addition; returns the number of calls made,
    // failed ones included. A handler that returns 1 is dropped after its call; one that throws
    // is logged and kept; handlers added during the dispatch wait for the next one. An event
    // called again from inside its own dispatch is refused with an error record and returns 0.
    // A handler leaves by returning 1, not by rem/clear of the running event (the dispatch walks
    // the live list by index). It may reset or destroy the bus: the dispatch then ends after it.
    // Allocates nothing unless a handler fails or dispatches nest deeper than eight.
    int32_t call(int32_t evtName);
    // Ends the event's running dispatch after the handler running now; false when the event is
    // not being dispatched.
    bool stopEvent(int32_t evtName);
    // Number of handlers of the event; -1 when it never had a list.
    int32_t size(int32_t evtName) const;
    // Drops every list and every running-dispatch mark.
    void reset();

  private:
    struct Dispatch;
    // The innermost running dispatch; each one lives on the stack of its call.
    Dispatch* _dispatch = nullptr;
};

}  // namespace dlaunch
