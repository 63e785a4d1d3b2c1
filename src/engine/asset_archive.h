#pragma once
// Asset archives: named assets packed in one file of our own format, loaded from memory.
//
// Format (integers little-endian): "DLAR", u32 version (1), u32 asset count, then per asset
// u16 name length, the UTF-8 name, u8 kind, u32 byte count, the bytes; then padding bytes (zero)
// up to any length. A texture asset holds an encoded PNG or JPEG file. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export.h"
#include "engine/texture.h"

namespace dlaunch::engine {

enum class AssetKind : uint8_t { texture = 1, text = 2, bytes = 3 };

// The kind a file becomes by its extension (without the dot, any case): "png", "jpg" and "jpeg"
// a texture, "txt" a text, anything else bytes.
DLAUNCH_EXPORT AssetKind asset_kind_for_extension(std::string_view ext);
DLAUNCH_EXPORT const char* to_string(AssetKind kind);

// One loaded asset. A texture asset has `texture` (decoded when the asset is loaded); the others
// have `bytes`.
struct Asset {
    std::string name;
    AssetKind kind = AssetKind::bytes;
    std::vector<uint8_t> bytes;
    std::shared_ptr<Texture> texture;
};

// What the writer packs.
struct AssetSource {
    std::string name;
    AssetKind kind = AssetKind::bytes;
    std::vector<uint8_t> bytes;
};

class DLAUNCH_EXPORT AssetArchive {
    struct Key {
        explicit Key() = default;
    };

  public:
    static constexpr uint32_t version = 1;

    explicit AssetArchive(Key) {}

    // The archive in `bytes` (copied), or null when they are not a whole archive of this format;
    // `error`, when given, then says why. Never throws for bad bytes.
    static std::shared_ptr<AssetArchive> load_from_memory(std::span<const uint8_t> bytes,
                                                          std::string* error = nullptr);
    // The bytes of an archive holding `assets` in order, padded with zeros to at least
    // `min_size` bytes. Throws std::invalid_argument for a name longer than 65535 bytes or an
    // asset over 4 GiB.
    static std::vector<uint8_t> write(const std::vector<AssetSource>& assets, size_t min_size = 0);

    // Every asset in archive order; later calls return the same objects. Empty once unloaded.
    // An asset is loaded once, by the first call that asks for it: a texture is decoded then
    // (one that fails to decode is an asset with a null texture, Texture::last_error() saying
    // why), so an archive costs the decoded size of the assets taken from it only.
    const std::vector<std::shared_ptr<Asset>>& load_all_assets();
    // The asset of that name, or null; loads that asset only.
    std::shared_ptr<Asset> load_asset(const std::string& name);
    // The asset at `index` in archive order, or null past the end; loads that asset only.
    std::shared_ptr<Asset> load_asset_at(size_t index);
    // The names in archive order, without loading.
    std::vector<std::string> asset_names() const;

    // Frees the archive. With unload_all_loaded_objects, the textures already loaded from it are
    // destroyed as well; otherwise they live on with their holders.
    void unload(bool unload_all_loaded_objects);
    bool loaded() const { return loaded_; }

  private:
    struct Entry {
        std::string name;
        AssetKind kind;
        std::vector<uint8_t> bytes;
    };
    std::vector<Entry> entries_;
    // One slot per entry, null until the asset is loaded.
    std::vector<std::shared_ptr<Asset>> assets_;
    bool loaded_ = true;
};

}  // namespace dlaunch::engine
