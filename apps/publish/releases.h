#pragma once
// Releases of a content folder. A signed publish makes release R (1, 2, ... per folder): its
// manifest is kept as "_releases/R/_versionh_<SHA-256 of it>", a name that never stands for other
// bytes, served to devices and cached like module files. Tracks (tracks.h) point at releases;
// "_versionh" with its version-1 envelope "_versionh.sig" (own seq) is the release production
// gives everyone, for launchers that read no track. From the history the publisher lists
// releases and removes what old releases alone needed (prune). Failures throw
// std::runtime_error naming the operation and the file (each refuses a folder that is not
// there); nothing is written before every check has passed, and each file is written
// atomically.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"
#include "util/track_envelope.h"

namespace dlaunch::publish {

// Refuses (`doing` 'DIR': why) a --out that is no folder: a mistyped one must not read as a
// folder without releases.
void require_folder(const std::string& dir, const std::string& doing);
// The seq of the next version-1 envelope "_versionh.sig" of `dir` ("DIR/" form): one past the
// highest of the live one and the copies the history keeps; 1 in a folder with neither and no
// manifest. A folder that has a manifest but lost its history needs `asked`;
// `asked` must pass every seq found.
uint64_t next_seq(const std::string& dir, std::optional<uint64_t> asked);
// The number of the next release: 1 + the highest of the history.
uint64_t next_release(const std::string& dir);
// The manifest of release R, "_releases/R/_versionh_<SHA-256>" (or the "_versionh" an earlier
// publisher kept there), or nothing.
std::optional<std::string> release_file(const std::string& dir, uint64_t r);
// Stores a new release's manifest under its content address, after its digest file
// "_releases/R/_sha256_<SHA-256 of it>" (util/release_digests.h) made from the module files the
// folder holds; returns its pointer.
TrackEnvelope::Pointer store_release(const std::string& dir, uint64_t r, const Bytes& manifest);
// The SHA-256 of release R's digest file, checked against its name and the manifest (refused
// with std::runtime_error otherwise); nothing for a release made without one.
std::optional<std::string> release_digests(const std::string& dir, uint64_t r);
// The manifest as "_versionh", then its version-1 envelope `seq` expiring `expires_in_days` from
// now (kept beside release R in the history, when given), each atomically.
void write_v1(const std::string& dir, const Bytes& manifest, EVP_PKEY* key, uint64_t seq,
              int32_t expires_in_days, std::optional<uint64_t> r);
// The module files (name, md5) a manifest lists; std::runtime_error naming `file` when it does
// not read.
std::vector<std::pair<std::string, std::string>> module_entries(const Bytes& manifest,
                                                                const std::string& file);

// One line per release of the history, oldest first: R, date, version text, modules, and
// "live" for the one "_versionh" holds; then a line per track: its seq, expiry and pointer.
std::string list_releases(const std::string& dir);
// Keeps every release a track names, the one "_versionh" holds and the `keep` newest others (0:
// none to roll back to): deletes the module files that none of them lists, the patches from or
// to them, and the history of the other releases; returns what it removed, a line each.
std::string prune(const std::string& dir, int32_t keep);
// The manifests a device may still hold the files of: the live one, those of every release a
// track names and of the `depth` newest releases of the history, each once.
std::vector<Bytes> recent_manifests(const std::string& dir, int32_t depth);
// Whether `file` reads as a release envelope (its first line), and its fields, a line each.
bool is_envelope(const std::string& file);
std::string envelope_fields(const std::string& file);

}  // namespace dlaunch::publish
