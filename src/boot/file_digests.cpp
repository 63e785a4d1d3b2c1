#include "boot/file_digests.h"

#include <exception>

#include "boot/release_book.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "io/ufile.h"
#include "util/eutil.h"
#include "util/release_digests.h"

namespace dlaunch::file_digests {

namespace {

std::string file_key(const Ufile_item& f) {
    return "digests.file." + f.name + "_" + f.md5;
}

}  // namespace

bool apply(Eversion_hybrid& manifest, std::span<const uint8_t> bytes, std::string& why) {
    std::vector<ReleaseDigests::Entry> entries;
    for (const auto* list : {&manifest.aot, &manifest.hotfix})
        for (const auto& f : *list) entries.push_back({f->name, f->md5, f->length});
    const std::optional<std::vector<std::string>> sha = ReleaseDigests::read(bytes, entries, why);
    if (!sha) return false;
    size_t i = 0;
    for (const auto* list : {&manifest.aot, &manifest.hotfix})
        for (const auto& f : *list) f->sha256 = (*sha)[i++];
    return true;
}

std::string saved_path(const std::string& release) {
    return ReleaseBook::saved_dir() + release + ".sha256";
}

std::optional<Bytes> saved(const std::string& release) {
    const std::string file = saved_path(release);
    try {
        if (!engine::files().is_file(file)) return std::nullopt;
        return engine::files().read(file);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] cannot read the saved digest file", file, e);
        return std::nullopt;
    }
}

void save(const std::string& release, std::span<const uint8_t> bytes) {
    const std::string file = saved_path(release);
    try {
        Ufile::tryCreatDirectory(ReleaseBook::saved_dir());
        if (!engine::files().is_file(file)) Ufile::write_atomic(file, bytes);
    } catch (const std::exception& e) {
        // Without it a fall-back to this release checks its files by MD5 alone.
        Eutil::log2fileErr("[digests] cannot save the digest file", file, e);
    }
}

bool remembered(const Ufile_item& f) {
    try {
        return engine::KeyValueStore::shared().get(file_key(f), "") == f.sha256;
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] cannot read", file_key(f), e);
        return false;
    }
}

void remember(const std::vector<std::shared_ptr<Ufile_item>>& entries) {
    try {
        engine::KeyValueStore& s = engine::KeyValueStore::shared();
        std::vector<const Ufile_item*> changed;
        for (const auto& f : entries)
            if (!f->sha256.empty() && s.get(file_key(*f), "") != f->sha256)
                changed.push_back(f.get());
        if (changed.empty()) return;
        s.transaction([&] {
            for (const Ufile_item* f : changed) s.set(file_key(*f), f->sha256);
        });
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] cannot remember the verified files", e);
    }
}

void forget(const std::vector<std::string>& cache_names) {
    try {
        engine::KeyValueStore& s = engine::KeyValueStore::shared();
        s.transaction([&] {
            for (const std::string& n : cache_names) s.remove("digests.file." + n);
        });
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] cannot forget the trimmed files", e);
    }
}

void note_md5_only(const std::string& release, const std::string& name) {
    const std::string key = "digests.md5_only." + release;
    try {
        engine::KeyValueStore& s = engine::KeyValueStore::shared();
        if (s.has(key)) return;
        s.set(key, "1");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[digests] cannot record", key, e);
    }
    Eutil::log2fileWarn("[digests] release", name,
                        "comes without a digest file: its files are checked by MD5 alone, which "
                        "anyone can make collide (publish it again with this publisher)");
}

}  // namespace dlaunch::file_digests
