#pragma once
// Delta updates on the publishing side. A device that holds the previous version of a module can
// download a patch instead of the whole file: for each module of a new release whose name the
// recent releases list under another digest, the publisher writes the patch file
// name_from_to.zpatch (plain, not encoded) beside the modules, and the raw patch
// name_from_to.rpatch (util/raw_patch.h) where a device's rebuild gives the new container byte
// for byte, then the patch indexes `_patches` (util/patch_index.h) and `_patches2`, all before
// the manifest, each atomically. A patch larger than 60% of the whole file is not worth a
// request and is skipped. Main thread only; failures throw
// std::runtime_error naming the file.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/patch_index.h"
#include "util/raw_patch.h"

namespace dlaunch::publish {

// A patch is made only when it is at most this share of the whole file.
inline constexpr double kMaxPatchShare = 0.6;

// A module file that earlier releases list: its name and digest.
struct EarlierFile {
    std::string name;
    std::string md5;
    bool operator<(const EarlierFile& o) const {
        return name != o.name ? name < o.name : md5 < o.md5;
    }
};

// The files that the live manifest, every release a track names and the `depth` newest releases
// of the history of `dir` ("DIR/" form) list and that are still in the folder.
std::set<EarlierFile> earlier_files(const std::string& dir, int32_t depth);

// The container of an earlier file named `name` whose content is `raw`, with its digest: a
// module that did not change keeps the very file devices hold (a new writer must not make every
// device download everything once).
struct Kept {
    Bytes container;
    std::string md5;
};
std::optional<Kept> unchanged_container(const std::string& dir,
                                        const std::set<EarlierFile>& earlier,
                                        const std::string& name, const Bytes& raw);

// A module of the new release, as the patches see it.
struct NewFile {
    std::string name;
    std::string md5;
    const Bytes* container;
};

struct Patch {
    PatchLine line;
    Bytes bytes;
};
struct RawPatch {
    RawPatchLine line;
    Bytes bytes;
};
struct PatchPlan {
    std::vector<Patch> patches;
    std::vector<RawPatch> raw_patches;
    // A line per patch made or skipped, with what it saves.
    std::string report;
};
// The patches from every earlier file of a new file's name and another digest.
PatchPlan plan_patches(const std::string& dir, const std::set<EarlierFile>& earlier,
                       const std::vector<NewFile>& files);

// Writes the patch files of a plan.
void write_patch_files(const std::string& dir, const PatchPlan& plan);
// Writes the indexes of every patch file and raw patch file in the folder whose base is there and
// whose target is among `targets` (the files of every release a track names), empty when there
// is none: a device that finds no index asks again (and through a CDN each ask reaches the
// origin).
void write_patch_index(const std::string& dir, const std::set<EarlierFile>& targets);

// After module files were removed: deletes the patches whose base or target is gone and writes
// the index anew without them. Returns what it removed, a line each.
std::string prune_patches(const std::string& dir);

}  // namespace dlaunch::publish
