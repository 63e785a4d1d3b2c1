/*
 * Makes, writes, indexes and prunes the delta files that lie beside the modules of a content
 * folder. A publish asks earlier_files for the bases, has plan_patches build the patches in
 * memory, then writes them and last the indexes. The folder itself is the record:
 * write_patch_index lists it instead of taking the plan, so patches of former publishes are
 * indexed too, and patch_file recovers name and digests from a file name. The loops over earlier
 * files rely on the set's order, which puts the digests of one name side by side.
 */
#include "publish/patches.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "boot/eversion_hybrid.h"
#include "io/ufile.h"
#include "publish/releases.h"
#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"
#include "util/zpatch.h"

namespace dlaunch::publish {

namespace fs = std::filesystem;

namespace {

// An error while looking counts as absent instead of throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The span borrows the string's memory. A temporary may be passed, as the index writers do, since
// it lives to the end of the statement that writes it.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A share of 0.4567 gives "45.7%".
std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
    return text;
}

// name_<md5>_<md5>.zpatch (or `ext`): the name and the two digests.
std::optional<PatchLine> patch_file(const std::string& n, const std::string& ext = ".zpatch") {
    // The least length is the extension, two groups of "_" and 32 digits, and one character of
    // name: 7 + 66 + 1 = 74 for ".zpatch". It also keeps the offsets below from wrapping under
    // zero.
    if (!n.ends_with(ext) || n.size() < ext.size() + 2 * 33 + 1) return std::nullopt;
    const std::string stem = n.substr(0, n.size() - ext.size());
    // Cut from the end, because a module name may hold underscores itself. In a stem of 70
    // characters the target digest starts at 38, the base digest at 5, the separators are at 37
    // and 4, and the name is the first 4.
    const std::string to = stem.substr(stem.size() - 32);
    const std::string from = stem.substr(stem.size() - 65, 32);
    if (stem[stem.size() - 33] != '_' || stem[stem.size() - 66] != '_' || !PatchIndex::is_md5(to) ||
        !PatchIndex::is_md5(from))
        return std::nullopt;
    // The patch's own digest and length cannot be told from its name; write_patch_index fills them
    // in from the bytes.
    PatchLine l;
    l.name = stem.substr(0, stem.size() - 66);
    l.from_md5 = from;
    l.to_md5 = to;
    return l;
}

}  // namespace

// Files that are gone are left out here because the callers read each entry's container without
// looking again. The set folds a file that several manifests list into one entry.
std::set<EarlierFile> earlier_files(const std::string& dir, int32_t depth) {
    std::set<EarlierFile> out;
    for (const Bytes& manifest : recent_manifests(dir, depth)) {
        Eversion_hybrid m;
        try {
            m.read_file(manifest);
        } catch (const std::exception& e) {
            // One unreadable manifest ends the run; passing over it would quietly lose bases and
            // files that unchanged modules should keep.
            throw std::runtime_error("Failed to read an earlier manifest of '" + dir +
                                     "': " + e.what());
        }
        // The digest becomes part of a path, so its form is checked before the folder is asked.
        for (const auto* list : {&m.aot, &m.hotfix})
            for (const auto& f : *list)
                if (PatchIndex::is_md5(f->md5) && exists(dir + f->name + "_" + f->md5))
                    out.insert({f->name, f->md5});
    }
    return out;
}

// Compares decoded content, not containers, since another writer can encode the same content to
// other bytes. The first match in digest order wins.
std::optional<Kept> unchanged_container(const std::string& dir,
                                        const std::set<EarlierFile>& earlier,
                                        const std::string& name, const Bytes& raw) {
    for (auto it = earlier.lower_bound({name, ""}); it != earlier.end() && it->name == name; ++it) {
        Kept k{Ufile::ReadAllBytes(dir + it->name + "_" + it->md5), it->md5};
        try {
            // The digest goes first: a file whose bytes no longer match its name is passed over
            // without being decoded.
            if (Eutil::md5_bytes(k.container) == k.md5 && Eutil::byte_decode(k.container) == raw)
                return k;
        } catch (const std::exception&) {
            // Not a container of ours, or not this key's: it cannot be kept.
        }
    }
    return std::nullopt;
}

namespace {

// The raw patches towards `f`, where a device's rebuild gives its container byte for byte.
void plan_raw_patches(const std::string& dir, const std::set<EarlierFile>& earlier,
                      const NewFile& f, PatchPlan& plan) {
    for (auto it = earlier.lower_bound({f.name, ""}); it != earlier.end() && it->name == f.name;
         ++it) {
        // The same digest means the new file itself, kept from an earlier release; there is
        // nothing to patch.
        if (it->md5 == f.md5) continue;
        const std::string what =
            f.name + " from " + it->md5.substr(0, 12) + " to " + f.md5.substr(0, 12);
        const Bytes base = Ufile::ReadAllBytes(dir + it->name + "_" + it->md5);
        RawPatch p;
        try {
            raw_patch::Made m = raw_patch::make(base, *f.container);
            p.bytes = std::move(m.patch);
            // Digest and size come from p.bytes because m.patch has just been moved away.
            p.line = {{f.name, it->md5, f.md5, Eutil::md5_bytes(p.bytes), p.bytes.size()},
                      m.raw_length,
                      gzip::resync_encoder()};
        } catch (const CodecError& e) {
            // A pair without a raw patch costs a report line only. The .zpatch of the same pair
            // was already dealt with by plan_patches.
            plan.report += "no raw patch " + what + ": " + e.what() + "\n";
            continue;
        }
        const size_t size = f.container->size();
        // An empty container counts as a share of 1.0, which avoids the division by zero and lands
        // above the limit.
        const double share = size ? static_cast<double>(p.bytes.size()) / size : 1.0;
        const std::string bytes = ": " + std::to_string(p.bytes.size()) + " bytes";
        if (share > kMaxPatchShare) {
            plan.report += "no raw patch " + what + bytes + " would be " + percent(share) +
                           " of the " + std::to_string(size) + " of the whole file\n";
            continue;
        }
        plan.report += "raw patch " + what + bytes + " instead of " + std::to_string(size) + ", " +
                       percent(1.0 - share) + " saved\n";
        plan.raw_patches.push_back(std::move(p));
    }
}

}  // namespace

// Writes nothing. Bases are read from the folder and new containers through NewFile's pointers, so
// it can run before the new modules are stored, but those containers must outlive the call.
PatchPlan plan_patches(const std::string& dir, const std::set<EarlierFile>& earlier,
                       const std::vector<NewFile>& files) {
    PatchPlan plan;
    for (const NewFile& f : files) {
        for (auto it = earlier.lower_bound({f.name, ""}); it != earlier.end() && it->name == f.name;
             ++it) {
            if (it->md5 == f.md5) continue;
            const Bytes base = Ufile::ReadAllBytes(dir + it->name + "_" + it->md5);
            Patch p;
            // Unlike the raw patches, an error here is not caught: it ends the publish before any
            // module is written.
            p.bytes = zpatch::make_between_containers(base, *f.container);
            p.line = {f.name, it->md5, f.md5, Eutil::md5_bytes(p.bytes), p.bytes.size()};
            const size_t size = f.container->size();
            const double share = size ? static_cast<double>(p.bytes.size()) / size : 1.0;
            const std::string what = f.name + " from " + it->md5.substr(0, 12) + " to " +
                                     f.md5.substr(0, 12) + ": " + std::to_string(p.bytes.size()) +
                                     " bytes";
            // Only a share above the limit is skipped: of 1000 bytes, a patch of 600 is kept and
            // reported as 40.0% saved, one of 700 is dropped as 70.0%.
            if (share > kMaxPatchShare) {
                plan.report += "no patch " + what + " would be " + percent(share) + " of the " +
                               std::to_string(size) + " of the whole file\n";
                continue;
            }
            plan.report += "patch " + what + " instead of " + std::to_string(size) + ", " +
                           percent(1.0 - share) + " saved\n";
            plan.patches.push_back(std::move(p));
        }
        plan_raw_patches(dir, earlier, f, plan);
    }
    return plan;
}

// Must run before write_patch_index, which finds these files by listing the folder.
void write_patch_files(const std::string& dir, const PatchPlan& plan) {
    for (const Patch& p : plan.patches) Ufile::write_atomic(dir + p.line.file_name(), p.bytes);
    for (const RawPatch& p : plan.raw_patches)
        Ufile::write_atomic(dir + p.line.file_name(), p.bytes);
}

void write_patch_index(const std::string& dir, const std::set<EarlierFile>& targets) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir, ec))
        if (d.is_regular_file()) names.push_back(d.path().filename().string());
    // Directory order differs between file systems; sorting gives the same folder the same index.
    std::sort(names.begin(), names.end());
    std::vector<PatchLine> lines;
    std::vector<RawPatchLine> raw_lines;
    for (const std::string& n : names) {
        const bool raw = n.ends_with(RawPatchIndex::extension);
        std::optional<PatchLine> l = raw ? patch_file(n, RawPatchIndex::extension) : patch_file(n);
        // A patch is of use only while its base is still stored and its target is wanted; other
        // patch files stay on disk but go unlisted.
        if (!l || !targets.count({l->name, l->to_md5}) ||
            !exists(dir + l->name + "_" + l->from_md5))
            continue;
        // Hashed as read back from the folder, so the index states what a device will download.
        const Bytes bytes = Ufile::ReadAllBytes(dir + n);
        l->patch_md5 = Eutil::md5_bytes(bytes);
        l->length = bytes.size();
        if (!raw) {
            lines.push_back(std::move(*l));
            continue;
        }
        try {
            // Raw length and encoder come from the patch's own header, which lets raw patches of
            // former publishes be indexed without their plan.
            raw_patch::Header h = raw_patch::read_header(bytes);
            raw_lines.push_back({std::move(*l), h.raw_length, std::move(h.encoder)});
        } catch (const CodecError& e) {
            // Thrown before either index is written, so both old ones stay in place.
            throw std::runtime_error("Failed to index the raw patch '" + dir + n +
                                     "': " + e.what());
        }
    }
    // _patches2 first: a device that finds _patches of this publish finds its raw twin too.
    Ufile::write_atomic(dir + RawPatchIndex::file_name, bytes_of(RawPatchIndex::write(raw_lines)));
    Ufile::write_atomic(dir + PatchIndex::file_name, bytes_of(PatchIndex::write(lines)));
}

// Judges by which containers exist at the moment of the call, so the modules must be deleted
// first.
std::string prune_patches(const std::string& dir) {
    std::string removed;
    std::error_code ec;
    // In name order: the report lists a patch and its raw twin together.
    std::vector<std::string> names;
    for (const auto& d : fs::directory_iterator(dir, ec))
        if (d.is_regular_file()) names.push_back(d.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const auto p = n.ends_with(RawPatchIndex::extension)
                           ? patch_file(n, RawPatchIndex::extension)
                           : patch_file(n);
        if (!p) continue;
        if (exists(dir + p->name + "_" + p->from_md5) && exists(dir + p->name + "_" + p->to_md5))
            continue;
        Ufile::del(dir + n);
        removed += n + '\n';
    }
    // With nothing deleted the indexes are left as they are.
    if (removed.empty()) return removed;
    size_t skipped = 0;
    if (const std::string index = dir + RawPatchIndex::file_name; exists(index)) {
        std::vector<RawPatchLine> lines = RawPatchIndex::read(Ufile::ReadAllBytes(index), skipped);
        // Lines whose patch file remains keep the digest and length they had; no patch is hashed
        // again.
        std::erase_if(lines,
                      [&dir](const RawPatchLine& l) { return !exists(dir + l.file_name()); });
        Ufile::write_atomic(index, bytes_of(RawPatchIndex::write(lines)));
    }
    if (const std::string index = dir + PatchIndex::file_name; exists(index)) {
        std::vector<PatchLine> lines = PatchIndex::read(Ufile::ReadAllBytes(index), skipped);
        std::erase_if(lines, [&dir](const PatchLine& l) { return !exists(dir + l.file_name()); });
        Ufile::write_atomic(index, bytes_of(PatchIndex::write(lines)));
    }
    return removed;
}

}  // namespace dlaunch::publish
