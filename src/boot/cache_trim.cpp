#include "boot/cache_trim.h"

#include <exception>

#include "boot/eversion_hybrid.h"
#include "boot/file_digests.h"
#include "boot/optional_update.h"
#include "boot/release_book.h"
#include "config/e_ini.h"
#include "engine/files.h"
#include "io/ufile_item.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

// Removes rootData + name when it is there, counting it.
void remove(const std::string& name, CacheTrim& out) {
    const std::string path = E_ini::rootData + name;
    try {
        engine::FileBackend& fs = engine::files();
        // A name already gone is not counted, so a file listed by two old manifests is counted
        // once.
        if (!fs.is_file(path)) return;
        // Read before the removal, while the file is there to ask; it is added to the total only
        // once the removal has succeeded.
        const uint64_t size = fs.file_size(path);
        fs.remove_file(path);
        out.removed.push_back(name);
        out.bytes += size;
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cache file not removed:", path, e);
    }
}

// Temporary files of writes that a process gone now never finished, in `dir` (rootData + dir).
void remove_leftovers(const std::string& dir, CacheTrim& out) {
    try {
        engine::FileBackend& fs = engine::files();
        if (!fs.is_dir(E_ini::rootData + dir)) return;
        for (const engine::DirEntry& e : fs.list(E_ini::rootData + dir)) {
            const int owner = engine::temp_path_owner(e.name);
            // Owner 0 means the name is not a temporary file's; a running owner may still finish
            // its write.
            if (e.is_dir || owner == 0 || engine::process_running(owner)) continue;
            remove(dir + e.name, out);
        }
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cache folder not listed:", E_ini::rootData + dir, e);
    }
}

}  // namespace

std::set<std::string> listed_by(const std::string& digest) {
    std::set<std::string> names;
    const std::optional<Bytes> bytes = ReleaseBook::saved_manifest(digest);
    if (!bytes) return names;
    try {
        Eversion_hybrid m;
        m.read_file(*bytes);
        for (const auto* list : {&m.aot, &m.hotfix})
            for (const auto& f : *list) names.insert(f->name + "_" + f->md5);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] saved manifest cannot be read:", digest, e);
    }
    return names;
}

CacheTrim trim_cache(const std::set<std::string>& kept, const std::set<std::string>& keep_names) {
    CacheTrim out;
    // The optional update downloading or ready is the next start's release.
    std::set<std::string> keep = kept;
    if (const auto p = optional_update::pending()) keep.insert(p->sha256);
    std::set<std::string> needed = keep_names;
    for (const std::string& d : keep) needed.merge(listed_by(d));
    // The launcher's own files that nothing kept needs.
    std::set<std::string> unneeded;
    const std::vector<std::string> saved = ReleaseBook::saved();
    for (const std::string& d : saved) {
        if (keep.count(d)) continue;
        for (const std::string& name : listed_by(d)) {
            if (needed.count(name)) continue;
            unneeded.insert(name);
            remove(name, out);
        }
    }
    // Partial downloads: the launcher's own of files nothing kept needs (of a release trimmed
    // above), and any that its complete file replaces (a kill came between the file's rename and
    // the partial's removal). Those of other files may be the game's own, still to resume.
    try {
        engine::FileBackend& fs = engine::files();
        if (fs.is_dir(E_ini::rootData))
            for (const engine::DirEntry& e : fs.list(E_ini::rootData)) {
                if (e.is_dir || !is_partial_name(e.name)) continue;
                const std::string whole = e.name.substr(0, e.name.size() - 5);
                if (unneeded.count(whole) || fs.is_file(E_ini::rootData + whole))
                    remove(e.name, out);
            }
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cache folder not listed:", E_ini::rootData, e);
    }
    const std::string releases = ReleaseBook::saved_dir().substr(E_ini::rootData.size());
    for (const std::string& d : saved)
        if (!keep.count(d)) {
            remove(releases + d, out);
            remove(releases + d + ".sha256", out);  // its digest file (file_digests)
        }
    remove_leftovers("", out);
    remove_leftovers(releases, out);
    if (!out.removed.empty()) file_digests::forget(out.removed);
    return out;
}

}  // namespace dlaunch
