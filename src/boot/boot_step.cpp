/*
 * Holds the step in one file-local variable that set() overwrites and current() reads, without
 * checking that steps advance in order.
 */
#include "boot/boot_step.h"

namespace dlaunch::boot_step {

namespace {
Step now = Step::start;
}  // namespace

Step current() {
    return now;
}

void set(Step s) {
    now = s;
}

std::string_view name(Step s) {
    switch (s) {
        case Step::start:
            return "start";
        case Step::query:
            return "query";
        case Step::manifest:
            return "manifest";
        case Step::downloads:
            return "downloads";
        case Step::decoding:
            return "decoding";
        case Step::loading:
            return "loading";
        case Step::game:
            return "game";
    }
    // Reached only by a value outside the enumerators, as the switch returns for each of them.
    return "start";
}

}  // namespace dlaunch::boot_step
