#pragma once
// Crash marks: handlers of the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), run on an
// alternate signal stack so that a stack overflow reaches them too, write a mark into a file
// opened beforehand, then hand the signal to the handler installed before them, or end the
// process by the signal's default action. When that earlier handler returns, the process goes
// on and the mark is taken back (the file is emptied); not for SIGABRT, after whose handler
// abort() ends the process all the same. A mark left in the file therefore says that the process
// that armed it ended by a fatal signal. The handlers use async-signal-safe
// calls only; the alternate stack is the main thread's (a thread without one overflowing its
// stack dies without a mark).
#include <string>
#include <string_view>

#include "engine/export.h"

namespace dlaunch::engine::crash_mark {

// The mark a fatal signal `sig` writes for `text`: text + " signal " + sig + "\n".
DLAUNCH_EXPORT std::string mark_of(std::string_view text, int sig);

// Opens `path` (created, emptied) as the file of the marks, the handlers installed on the first
// call; from then on a fatal signal writes mark_of(text, signal) into it. `text` is cut to 200
// bytes. Throws FileError naming the file when it cannot be opened; the handlers then write
// nothing.
DLAUNCH_EXPORT void arm(const std::string& path, std::string_view text);

// What the file of the marks at `path` holds: a mark, or "" when the file is empty or missing.
// Throws FileError naming the file when it exists and cannot be read.
DLAUNCH_EXPORT std::string read(const std::string& path);

}  // namespace dlaunch::engine::crash_mark
