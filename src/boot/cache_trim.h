#pragma once
// The bound of the launcher's cache: the module files of the releases this device may still
// boot (the current and the good one) and nothing of older releases. Only files that a saved
// manifest lists, their partial files, partial files that their complete file replaces, those
// manifests (with their digest files) and temporary files left by processes no longer running
// are ever removed, so files of the game's own downloads stay; what was remembered of a removed
// file's SHA-256 (file_digests) goes with it. Each removal stands alone: a trim cut short by a kill
// leaves a cache the next boot uses and the next trim finishes. Main thread only.
#include <set>
#include <string>
#include <vector>

#include "engine/export.h"

namespace dlaunch {

struct CacheTrim {
    // What the trim removed, as cache-relative names.
    std::vector<std::string> removed;
    // Bytes those files held.
    uint64_t bytes = 0;
};

// Removes from the cache (E_ini::rootData) the files that the manifests saved by ReleaseBook list
// and that neither the releases `keep` (and the optional update downloading or ready,
// boot/optional_update.h) nor the cache names `keep_names` need, the partial files
// (name_md5.part) of those files and of any file whose complete name_md5 is in the cache, then
// the saved manifests not in `keep`, then leftover temporary files. Failures are logged and
// skipped.
CacheTrim trim_cache(const std::set<std::string>& keep, const std::set<std::string>& keep_names);

// The cache names (name_md5) that a saved or given manifest lists; nothing for one that cannot
// be read.
DLAUNCH_EXPORT std::set<std::string> listed_by(const std::string& digest);

}  // namespace dlaunch
