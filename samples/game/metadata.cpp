// The sample game's supplementary metadata. The assembly calls what it exports, so it loads only
// once this module has been loaded (globally) before it, as real metadata must be.
#include "engine/module_api.h"

extern "C" DLAUNCH_EXPORT const char* sample_game_metadata_build() {
    return "sample-metadata 1";
}
