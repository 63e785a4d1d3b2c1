// Metadata that an assembly relies on: uses_metadata calls this function, so it loads only
// after this module was loaded globally.
#include "engine/module_api.h"

extern "C" DLAUNCH_EXPORT int dlaunch_test_metadata_value() {
    return 42;
}
