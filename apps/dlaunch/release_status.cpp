#include "release_status.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "boot/cache_trim.h"
#include "boot/release_book.h"
#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/files.h"
#include "engine/key_value_store.h"

namespace dlaunch::host {

namespace fs = std::filesystem;

namespace {

// Points the engine at the data folder as a boot would; false when there is none.
bool open_data(const std::string& data) {
    std::error_code ec;
    const fs::path dir = fs::absolute(data, ec).lexically_normal();
    if (ec || !fs::is_directory(dir)) {
        std::printf("data folder '%s': not there, nothing recorded\n", data.c_str());
        return false;
    }
    engine::App::set_persistent_data_path(dir.string());
    engine::App::set_data_path(dir.string());
    E_ini::_init();
    return true;
}

bool has_store() {
    std::error_code ec;
    return fs::is_regular_file(
        fs::path(engine::App::persistent_data_path()) / engine::KeyValueStore::default_file, ec);
}

void print_release(const char* what, const std::string& digest) {
    if (digest.empty()) {
        std::printf("%-8s none\n", what);
        return;
    }
    const ReleaseBook::FailedStarts f = ReleaseBook::failed_starts(digest);
    std::printf("%-8s %s, crashes %d, unknown ends %d\n", what,
                ReleaseBook::name(ReleaseBook::version(digest), digest).c_str(), f.crashed,
                f.unknown);
}

}  // namespace

int print_status(const std::string& data) {
    if (!open_data(data)) return 0;
    std::printf("data folder %s\n", engine::App::persistent_data_path().c_str());
    std::set<std::string> listed;
    if (has_store()) {
        print_release("current", ReleaseBook::current());
        print_release("good", ReleaseBook::good());
        const std::string prefix = "release.bad.";
        for (const std::string& key : engine::KeyValueStore::shared().keys_with_prefix(prefix))
            print_release("bad", key.substr(prefix.size()));
    } else {
        std::printf("no release recorded\n");
    }
    for (const std::string& d : ReleaseBook::saved()) listed.merge(listed_by(d));
    uint64_t in_files = 0, in_bytes = 0, out_files = 0, out_bytes = 0;
    engine::FileBackend& files = engine::files();
    if (files.is_dir(E_ini::rootData)) {
        for (const engine::DirEntry& e : files.list(E_ini::rootData)) {
            if (e.is_dir) continue;
            const uint64_t size = files.file_size(E_ini::rootData + e.name);
            (listed.count(e.name) ? in_files : out_files) += 1;
            (listed.count(e.name) ? in_bytes : out_bytes) += size;
        }
    }
    std::printf(
        "cache %s: %llu files, %llu bytes listed by a saved release; %llu files, %llu "
        "bytes listed by none\n",
        E_ini::rootData.c_str(), static_cast<unsigned long long>(in_files),
        static_cast<unsigned long long>(in_bytes), static_cast<unsigned long long>(out_files),
        static_cast<unsigned long long>(out_bytes));
    return 0;
}

int clear_cache(const std::string& data) {
    if (!open_data(data)) return 0;
    engine::files().remove_tree(E_ini::rootData);
    if (has_store()) ReleaseBook::forget_all();
    std::printf("removed the cache %s and the release records (the signed-release seq stays)\n",
                E_ini::rootData.c_str());
    return 0;
}

}  // namespace dlaunch::host
