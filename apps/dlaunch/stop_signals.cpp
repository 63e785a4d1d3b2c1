#include "stop_signals.h"

#include <csignal>

namespace dlaunch::host {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int sig) {
    g_stop = sig;
}

}  // namespace

void catch_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Reset after the first: a second signal ends the program at once. Interrupted waits resume;
    // the loop looks at the flag between frames.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int stop_signal() {
    return g_stop;
}

const char* signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace dlaunch::host
