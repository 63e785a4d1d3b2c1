// A hand-written table that breaks a rule the macros would have caught: a static method
// without a function.
#include "engine/module_api.h"

extern "C" const dlaunch_assembly_desc* dlaunch_assembly_descriptor() {
    static constexpr dlaunch_method_desc methods[] = {
        {"startGameHotFix", DLAUNCH_LOOKUP_STATIC | DLAUNCH_LOOKUP_PUBLIC, nullptr}};
    static constexpr dlaunch_class_desc classes[] = {{"Main", methods, 1}};
    static constexpr dlaunch_assembly_desc desc = {DLAUNCH_MODULE_ABI_VERSION, 1, "Assembly-CSharp",
                                                   classes};
    return &desc;
}
