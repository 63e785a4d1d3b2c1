#pragma once
// Publishing: built game modules into a content folder that launchers download from. Each module
// is stored as its encoded container under its cache name, name + "_" + MD5 of the container
// (what the group download checks as served); `_versionh` lists them; with a key,
// `_versionh.sig` is the signed release envelope of the next release (releases.h). Main thread only
// (the manifest is written through the shared scratch buffer).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dlaunch::publish {

struct Options {
    std::string out;
    std::string version_api;
    std::optional<std::string> key;   // PEM private key file
    std::optional<uint64_t> seq;      // the release's seq; by default the next one
    int32_t expires_in_days = 30;     // the envelope's expiry
    std::vector<std::string> aot;     // metadata modules, in manifest order
    std::vector<std::string> hotfix;  // assemblies, in loading order
};

// Publishes into options.out (created when missing) and returns the manifest's listing.
// Everything is checked before the first write: an unreadable module or key, a name that
// launchers would refuse, or two modules of one name throw std::runtime_error (naming the file
// and the reason) with the folder untouched. Every file is written to a temporary name and
// renamed into place, modules first and the manifest last, so a launcher reading the folder
// meanwhile never sees a manifest listing a file that is not there yet. Publishing without a
// key removes a signature left by an earlier publish (it would not match the new manifest).
std::string publish(const Options& options);

// Why launchers could not use `name` as a published file name, or nothing when they can.
std::optional<std::string> unusable_name(const std::string& name);

}  // namespace dlaunch::publish
