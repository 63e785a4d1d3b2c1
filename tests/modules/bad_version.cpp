// A descriptor of a layout version this runtime does not read.
#include "engine/module_api.h"

extern "C" const dlaunch_assembly_desc* dlaunch_assembly_descriptor() {
    static constexpr dlaunch_assembly_desc desc = {99, 0, "Assembly-CSharp", nullptr};
    return &desc;
}
