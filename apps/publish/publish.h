#pragma once
// Publishing: built game modules into a content folder that launchers download from. Each module
// is stored as its encoded container under its cache name, name + "_" + MD5 of the container
// (what the group download checks as served), with patches from earlier versions beside it;
// `_versionh` lists them. With a key, a publish makes the folder's next release (releases.h) and
// points a track at it (tracks.h). Main thread only (the manifest is written through the shared
// scratch buffer).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/elf_image.h"

namespace dlaunch::publish {

struct Options {
    std::string out;
    std::string version_api;
    std::optional<std::string> key;    // PEM private key file
    std::vector<std::string> co_keys;  // further key files, each adding a keyed signature
    std::optional<uint64_t> seq;       // the seq of a new "_versionh.sig"; by default the next one
    std::optional<int32_t> expires_in_days;  // by default 7 for a staged release, else 30
    // With a key: the game the track envelopes name (by default the folder's, none: no track
    // envelope, only "_versionh.sig"), the track and the share of its devices (basis points)
    // that take the release.
    std::optional<std::string> game;
    std::string track = "production";
    uint32_t rollout = 10000;
    // The envelope's "update" line: "optional", "mandatory", or "" for none (mandatory).
    std::string update;
    std::string target_name = engine::host_elf_target().name;  // the envelope's machine
    int32_t patch_depth = 2;          // patches from the files of this many recent releases
    std::vector<std::string> aot;     // metadata modules, in manifest order
    std::vector<std::string> hotfix;  // assemblies, in loading order
    // The machine the modules must load on; null: they are published unchecked.
    const engine::ElfTarget* target = &engine::host_elf_target();
};

// Publishes into options.out (created when missing) and returns the manifest's listing.
// Everything is checked before the first write: an unreadable module or key, a module that
// launchers on the target could not load (module_check.h), a name that launchers would refuse,
// or two modules of one name throw std::runtime_error (naming the file and the reason) with the
// folder untouched. Every file is written to a temporary name and
// renamed into place, modules first and the manifest last, so a launcher reading the folder
// meanwhile never sees a manifest listing a file that is not there yet. Publishing without a
// key removes a signature left by an earlier publish (it would not match the new manifest).
// Containers are written by the resynchronising gzip writer; a module whose content an earlier
// release's file already holds keeps that file; patches from the files of the recent releases
// (patches.h) are written after the modules and before the manifest.
struct Published {
    std::string listing;  // the manifest's listing
    std::string patches;  // a line per patch made or skipped
    std::string pointed;  // a line per envelope written
};
Published publish(const Options& options);

// The listing of a published manifest file (`_versionh`), decoded with the build's key pair as a
// launcher decodes it, then "sha256 " and the SHA-256 of its bytes (what its release envelope
// vouches for); `refused_entry` gets the entry for which launchers would refuse the whole
// manifest (Eversion_hybrid::first_hostile_entry). std::runtime_error naming the file when it
// cannot be read or decoded.
std::string manifest_listing(const std::string& file, std::optional<std::string>& refused_entry);

}  // namespace dlaunch::publish
