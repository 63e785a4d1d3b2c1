#pragma once
// The system's named callback types. All are engine delegates, so every registration list
// compares them by equality: the same function on the same object is the same callback.
#include <cstdint>

#include "engine/delegate.h"

namespace dlaunch {

// An event handler; its result tells the bus whether to keep it (1 drops it).
using Rtn_int = engine::Delegate<int32_t()>;

// A plain piece of work: no arguments, no result.
using Action = engine::Delegate<void()>;

}  // namespace dlaunch
