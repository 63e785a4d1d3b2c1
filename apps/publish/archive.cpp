/*
 * Packs files into one asset archive in memory and puts it on disk in a single step at the end.
 * write_archive reads and checks the entries in order through read_asset, then serializes,
 * scrambles if asked and writes, so a throw from the checks leaves the output path untouched.
 */
#include "publish/archive.h"

#include <filesystem>
#include <stdexcept>

#include "engine/asset_archive.h"
#include "engine/texture.h"
#include "io/ufile.h"
#include "runtime/e_api.h"

namespace dlaunch::publish {

namespace {

// ab_mm scrambles this many leading bytes, so a shorter archive could not be loaded.
constexpr size_t kScrambled = 64;

std::runtime_error refused(const std::string& file, const std::string& why) {
    return std::runtime_error("Refused to pack '" + file + "': " + why);
}

engine::AssetSource read_asset(const ArchiveEntry& e) {
    const std::string ext = std::filesystem::path(e.file).extension().string();
    // extension() keeps the dot, so .png becomes png; an empty one is passed as it is, because
    // substr(1) would throw on it.
    engine::AssetSource a{e.name,
                          engine::asset_kind_for_extension(ext.empty() ? ext : ext.substr(1)),
                          Ufile::ReadAllBytes(e.file)};
    // A picture that does not decode would load as an asset without a texture: catch it here.
    if (a.kind == engine::AssetKind::texture && !engine::Texture::create(2, 2)->load_image(a.bytes))
        throw refused(e.file,
                      "not a picture the engine decodes (" + engine::Texture::last_error() + ")");
    return a;
}

}  // namespace

std::string write_archive(const ArchiveOptions& o) {
    std::vector<engine::AssetSource> assets;
    for (size_t i = 0; i < o.entries.size(); ++i) {
        const ArchiveEntry& e = o.entries[i];
        // Checked before the file is read; the message names this file and the earlier one with
        // the same name.
        for (size_t j = 0; j < i; ++j)
            if (o.entries[j].name == e.name)
                throw refused(e.file, "its name \"" + e.name + "\" is also the name of '" +
                                          o.entries[j].file + "'");
        assets.push_back(read_asset(e));
    }
    Bytes bytes;
    try {
        bytes = engine::AssetArchive::write(assets, kScrambled);
    } catch (const std::invalid_argument& e) {
        // invalid_argument is not a runtime_error, so it is turned into the type the header
        // promises, with the output path added.
        throw std::runtime_error("Failed to write '" + o.out + "': " + e.what());
    }
    if (o.scramble) E_api::ab_mm(bytes);
    const std::string folder = std::filesystem::path(o.out).parent_path().string();
    if (!folder.empty()) Ufile::tryCreatDirectory(folder);
    Ufile::write_atomic(o.out, bytes);

    // Sizes are those of the source files, not of the packed archive.
    std::string listing;
    for (const engine::AssetSource& a : assets)
        listing +=
            a.name + "=" + engine::to_string(a.kind) + "=" + std::to_string(a.bytes.size()) + "\n";
    return listing;
}

}  // namespace dlaunch::publish
