#pragma once
// Releases of a content folder. A signed publish makes release `seq`: the live "_versionh.sig" is
// its signed release envelope, and "_releases/<seq>/" keeps a copy of its manifest and envelope,
// served like any file though launchers never ask for them. From that history the publisher
// lists releases, makes an older one live again (rollback) under a newer seq, renews the live
// one's expiry (resign) and removes what old releases alone needed (prune). Failures throw
// std::runtime_error naming the operation and the file (each refuses a folder that is not
// there); nothing is written before every check
// has passed, and each file is written atomically, the live envelope last.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.h"

namespace dlaunch::publish {

// The seq of the next release of `dir` ("DIR/" form): 1 + the highest seq of the live envelope
// and the history; 1 in a folder with neither and no manifest. A folder that has a manifest but
// lost its history needs `asked`; `asked` must pass every seq found.
uint64_t next_seq(const std::string& dir, std::optional<uint64_t> asked);

// Writes release `seq` of the manifest bytes already live in `dir`: its history, then the live
// envelope, expiring `expires_in_days` from now.
void write_release(const std::string& dir, const Bytes& manifest, EVP_PKEY* key, uint64_t seq,
                   int32_t expires_in_days);

// One line per release of the history, oldest first: seq, date, expiry, version text, modules;
// the live one marked "live".
std::string list_releases(const std::string& dir);
// Makes release `to` live again as release next_seq(dir). Refused when its manifest or any of
// its module files is gone from the folder (naming them). Returns the new seq.
uint64_t rollback(const std::string& dir, uint64_t to, EVP_PKEY* key, int32_t expires_in_days);
// The live manifest under a new envelope (a new seq, a new expiry). Returns the new seq.
uint64_t resign(const std::string& dir, EVP_PKEY* key, int32_t expires_in_days);
// Keeps the live release and the `keep` newest others of the history (0: none to roll back to):
// deletes the module files that neither the live manifest nor those releases list, the patches
// from or to them, and the history of the other releases; returns what it removed, a line each.
std::string prune(const std::string& dir, int32_t keep);
// The manifests a device may still hold the files of: the live one and those of the `depth`
// newest releases of the history, each once, newest first.
std::vector<Bytes> recent_manifests(const std::string& dir, int32_t depth);
// Whether `file` reads as a release envelope (its first line), and its fields, a line each.
bool is_envelope(const std::string& file);
std::string envelope_fields(const std::string& file);

}  // namespace dlaunch::publish
