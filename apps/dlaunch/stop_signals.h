#pragma once
// SIGTERM and SIGINT as a request to stop: the frame loop finishes its frame, and dlaunch ends as
// after any other stop (the scene destroyed with its records) with status 128 + the signal. The
// same signal again while it stops takes the default effect, so a hung stop can still be ended.
namespace dlaunch::host {

// Installs the handlers; call once, before the frame loop starts.
void catch_stop_signals();
// The signal that asked to stop, or 0.
int stop_signal();
// "SIGTERM", "SIGINT"
const char* signal_name(int sig);

}  // namespace dlaunch::host
