// Asset archives from memory: bad bytes are a null archive, never a throw; every asset of a
// good one loads (a picture that does not decode is a null texture).
#include "engine/asset_archive.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    std::string why;
    const auto archive =
        dlaunch::engine::AssetArchive::load_from_memory(dlaunch::fuzz::bytes(data, size), &why);
    if (!archive) return 0;
    for (const std::string& name : archive->asset_names()) (void)archive->load_asset(name);
    (void)archive->load_all_assets();
    archive->unload(true);
    return 0;
}
