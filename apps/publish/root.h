#pragma once
// The root of trust of a content folder: "_root/N.root" (util/trust_root.h), version 1 made by
// init and each next version by rotate, which launchers fetch and walk on every boot. Root keys
// sign roots only and stay offline; a version is written only when it carries the threshold of
// its predecessor's root keys and of its own, and an existing version is never replaced.
// Failures throw std::runtime_error naming the operation and the file.
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "util/trust_root.h"

namespace dlaunch::publish::root {

// A role's keys as given: files holding a PEM private key (from keygen) or the base64 public
// key keygen printed. A private key also signs the root when it is a root key.
struct Roles {
    std::optional<std::vector<std::string>> root_keys, release_keys, halt_keys;
    std::optional<uint32_t> root_threshold, release_threshold;
};

// Writes "_root/1.root" of `dir` ("DIR/" form), signed by the root keys that are private key
// files, and returns what it wrote with the value of the trust_root setting for builds.
std::string init(const std::string& dir, const Roles& roles, int32_t expires_in_days);
// Writes version N+1 after the newest N: N's roles with those given replaced whole, signed by
// the private keys in `sign`. Refused when the result lacks either threshold.
std::string rotate(const std::string& dir, const Roles& roles, const std::vector<std::string>& sign,
                   int32_t expires_in_days);
// The newest root of a content folder, nothing when it has none; a malformed one throws.
std::optional<TrustRoot> newest_root(const std::string& dir);
// Refuses (naming `doing`) signing keys that devices under the folder's newest root would not
// take: fewer than its release-threshold of its release keys, or for a halt a key that is not
// one of its halt keys. Nothing is checked in a folder without a root.
void check_signers(const std::string& dir, const std::vector<EVP_PKEY*>& keys, bool halt,
                   const std::string& doing);
// Whether a file starts as a root file does.
bool is_root(const std::string& file);
// The fields of a root file, or of the newest root of a content folder.
std::string show(const std::string& file_or_dir);

}  // namespace dlaunch::publish::root
