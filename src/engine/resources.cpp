/*
 * Loads assets by a path without extension from one folder and keeps them in a cache shared by the
 * whole process. Resources::load checks the path, tries the cache, lets find choose a file, then
 * builds an asset holding either a texture or raw bytes. Unloading goes through the main queue,
 * where release_unused drops the entries that nothing else holds.
 */
#include "engine/resources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "engine/app.h"
#include "engine/console.h"
#include "engine/files.h"
#include "engine/main_queue.h"
#include "engine/path_rules.h"
#include "engine/url_loader.h"

namespace dlaunch::engine {

namespace {

struct State {
    std::string folder;
    std::map<std::string, std::shared_ptr<Asset>> cache;
};
State& state() {
    static State s;
    return s;
}

// Picture first, then text, then the rest: the preference among files of one stem.
int rank(AssetKind kind) {
    return kind == AssetKind::texture ? 0 : kind == AssetKind::text ? 1 : 2;
}

struct Match {
    std::string file;
    AssetKind kind;
};

// The file of `dir` whose name up to its last "." is `stem`; none when there is no such file.
std::optional<Match> find(const std::string& dir, const std::string& stem) {
    if (!files().is_dir(dir)) return std::nullopt;
    std::optional<Match> best;
    for (const DirEntry& e : files().list(dir)) {
        if (e.is_dir) continue;
        const size_t dot = e.name.rfind('.');
        // "a.b.png" has the stem "a.b"; a name without a dot is compared whole and counts as
        // bytes.
        if (e.name.substr(0, dot) != stem) continue;
        const AssetKind kind = dot == std::string::npos
                                   ? AssetKind::bytes
                                   : asset_kind_for_extension(e.name.substr(dot + 1));
        // Ties in rank go to the name that sorts first, so the choice does not depend on the order
        // of the listing.
        if (!best || std::tuple(rank(kind), e.name) < std::tuple(rank(best->kind), best->file))
            best = Match{e.name, kind};
    }
    return best;
}

void release_unused() {
    std::erase_if(state().cache, [](const auto& entry) {
        const std::shared_ptr<Asset>& a = entry.second;
        // A count of 1 is the cache's own reference. The texture is checked separately because a
        // caller may keep it after letting go of its asset.
        return a.use_count() == 1 && (!a->texture || a->texture.use_count() == 1);
    });
}

}  // namespace

std::string Resources::folder() {
    const std::string& f = state().folder;
    if (f.empty()) return App::data_path() + "/Resources/";
    return f.ends_with('/') ? f : f + "/";
}

void Resources::set_folder(std::string folder) {
    state().folder = std::move(folder);
    // Keys are paths relative to the folder, so old entries would answer for files of the new one.
    state().cache.clear();
}

std::shared_ptr<Asset> Resources::load(const std::string& path) {
    // The game names the path: the package rule keeps it inside the folder.
    if (!path_rules::is_package_member(path)) return nullptr;
    auto& cache = state().cache;
    if (auto it = cache.find(path); it != cache.end()) return it->second;

    const size_t slash = path.rfind('/');
    // "ui/icons/play" splits into "ui/icons/" and the stem "play".
    const std::string sub = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string dir = folder() + sub;
    std::vector<uint8_t> bytes;
    std::optional<Match> m;
    try {
        m = find(dir, stem);
        // Misses are not cached, so a file added later is found by the next call.
        if (!m) return nullptr;
        bytes = files().read(dir + m->file);
    } catch (const FileError& e) {
        Console::error(std::string("Resources::load '") + path + "': " + e.what());
        return nullptr;
    }

    auto asset = std::make_shared<Asset>();
    asset->name = stem;
    asset->kind = m->kind;
    if (m->kind == AssetKind::texture) {
        auto t = Texture::create(2, 2);
        t->name = stem;
        // When the picture does not decode, the asset is still returned and cached, with neither
        // texture nor bytes.
        if (t->load_image(bytes)) asset->texture = std::move(t);
    } else {
        asset->bytes = std::move(bytes);
    }
    cache.emplace(path, asset);
    return asset;
}

void Resources::unload_unused(std::function<void()> on_done) {
    MainQueue::shared().post([done = std::move(on_done)]() mutable {
        release_unused();
        // Queued instead of called, so on_done runs after the release as an entry of its own.
        MainQueue::shared().post(std::move(done));
    });
}

}  // namespace dlaunch::engine
