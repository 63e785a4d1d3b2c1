#pragma once
// file_digests: the device's side of a release's digest file (util/release_digests.h), which
// names each of its files by SHA-256 beside the manifest's MD5. The file is saved with the
// release's manifest, as `_d/_releases/<release digest>.sha256`, for the fall-backs that boot a
// release offline. A cached file is hashed when a release first uses it; the SHA-256 it was
// found to have is remembered in the key-value store ("digests.file.<cache name>"), so a warm
// boot of a release that names the same digest does not hash it again (the cache trim forgets
// it with the file). A store or folder that
// cannot be read or written is logged: the boot goes on, hashing once more next time. Main
// thread only.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boot/eversion_hybrid.h"
#include "util/bytes.h"

namespace dlaunch::file_digests {

// The track envelope's extension lines naming the candidate's and the base's digest file.
inline constexpr const char* kCandidateLine = "digests";
inline constexpr const char* kBaseLine = "base_digests";

// Fills each entry's sha256 from the digest file `bytes` (aot, then hotfix, as the manifest
// lists them); false, changing nothing, with why when it does not read against them.
bool apply(Eversion_hybrid& manifest, std::span<const uint8_t> bytes, std::string& why);

// The saved digest file of the release named `release` (its manifest's SHA-256), or nothing.
std::string saved_path(const std::string& release);
std::optional<Bytes> saved(const std::string& release);
// Saves it atomically unless it is there already.
void save(const std::string& release, std::span<const uint8_t> bytes);

// Whether the cached copy of `f` was already found to have its SHA-256.
bool remembered(const Ufile_item& f);
// Remembers every entry with a SHA-256 as verified, in one transaction (only the changes).
void remember(const std::vector<std::shared_ptr<Ufile_item>>& entries);

// Forgets what was remembered of the cache files `cache_names` (removed by a trim).
void forget(const std::vector<std::string>& cache_names);

// The warning that a release named by a track comes without a digest file, once per release.
void note_md5_only(const std::string& release, const std::string& name);

}  // namespace dlaunch::file_digests
