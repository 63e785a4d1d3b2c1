#pragma once
// Turning a caught failure into console text. Used wherever the engine calls code it does not
// own (component calls, routines, delayed calls, continuations, jobs) and must go on.
#include <string>
#include <string_view>
#include <typeinfo>

#include "engine/export.h"

namespace dlaunch::engine {

// The exception in flight as "<type>: <message>", or just "<type>" when it is not a
// std::exception. Only inside a catch block; safe on any thread.
DLAUNCH_EXPORT std::string describe_current_exception();

// Writes the exception in flight to the console's exception channel; `where` names the call that
// failed and becomes the stack text. Only inside a catch block; main thread only.
DLAUNCH_EXPORT void report_current_exception(std::string_view where);

// The readable name of a type (demangled).
DLAUNCH_EXPORT std::string type_name(const std::type_info& type);

}  // namespace dlaunch::engine
