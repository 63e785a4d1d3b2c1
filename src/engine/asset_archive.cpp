/*
 * Parses a packed archive into raw entries and turns an entry into an Asset when it is first asked
 * for. load_from_memory copies names and payloads out of the input and gives assets_ one slot per
 * entry, so the same index serves both vectors. Lookups by name and the load of everything go
 * through load_asset_at, which fills a slot once and returns the same object afterwards. write
 * emits the layout that load_from_memory parses, so a change to one needs the same change in the
 * other.
 */
#include "engine/asset_archive.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace dlaunch::engine {

namespace {

constexpr uint8_t magic[4] = {'D', 'L', 'A', 'R'};

// A cursor over borrowed bytes: pointers from take() point into the caller's buffer and last only
// as long as it does. A failed read leaves both the position and the output untouched.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool take(size_t n, const uint8_t** out) {
        // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
        // huge n. With 10 bytes and pos_ at 8, asking for 4 fails because 2 < 4.
        if (b_.size() - pos_ < n) return false;
        *out = b_.data() + pos_;
        pos_ += n;
        return true;
    }
    template <class T>
    bool number(T* out) {
        const uint8_t* p;
        if (!take(sizeof(T), &p)) return false;
        T v = 0;
        // Built from the lowest byte up, so the result does not depend on the host's byte order:
        // bytes 01 02 give 0x0201, which is 513.
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
        *out = v;
        return true;
    }
    std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

  private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

template <class T>
void put(std::vector<uint8_t>& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::shared_ptr<AssetArchive> refuse(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
}

}  // namespace

AssetKind asset_kind_for_extension(std::string_view ext) {
    std::string e(ext);
    // tolower is undefined for negative values other than EOF, so a char above 0x7f has to pass
    // through unsigned char first.
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == "png" || e == "jpg" || e == "jpeg") return AssetKind::texture;
    if (e == "txt") return AssetKind::text;
    return AssetKind::bytes;
}

const char* to_string(AssetKind kind) {
    switch (kind) {
        case AssetKind::texture:
            return "texture";
        case AssetKind::text:
            return "text";
        case AssetKind::bytes:
            return "bytes";
    }
    return "?";
}

std::shared_ptr<AssetArchive> AssetArchive::load_from_memory(std::span<const uint8_t> bytes,
                                                             std::string* error) {
    Reader r(bytes);
    const uint8_t* m;
    // The length test comes first, so memcmp never sees an unset m when the input has fewer than 4
    // bytes.
    if (!r.take(4, &m) || std::memcmp(m, magic, 4) != 0)
        return refuse(error, "not an asset archive (no \"DLAR\" mark)");
    uint32_t ver = 0, count = 0;
    if (!r.number(&ver) || !r.number(&count))
        return refuse(error, "asset archive header cut short");
    if (ver != version)
        return refuse(error, "asset archive version " + std::to_string(ver) + " is not supported");
    auto archive = std::make_shared<AssetArchive>(Key{});
    // Nothing is reserved from count: a header that claims far too many assets fails at the first
    // one missing instead of allocating for all of them.
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t name_len = 0;
        uint8_t kind = 0;
        uint32_t size = 0;
        const uint8_t *name, *data;
        // The order is the format, and each length must be read before the bytes it measures. The
        // || chain stops at the first short read, so name and data are set whenever the code below
        // uses them.
        if (!r.number(&name_len) || !r.take(name_len, &name) || !r.number(&kind) ||
            !r.number(&size) || !r.take(size, &data))
            return refuse(error, "asset " + std::to_string(i) + " of the archive is cut short");
        // Checked before the cast below, so entries_ holds only the three named kinds.
        if (kind < 1 || kind > 3)
            return refuse(
                error, "asset " + std::to_string(i) + " has unknown kind " + std::to_string(kind));
        archive->entries_.push_back({std::string(reinterpret_cast<const char*>(name), name_len),
                                     static_cast<AssetKind>(kind),
                                     std::vector<uint8_t>(data, data + size)});
    }
    for (uint8_t b : r.rest())
        if (b != 0) return refuse(error, "asset archive has bytes after its last asset");
    // Every slot starts null, meaning not loaded yet. load_asset_at checks its index against this
    // size, so it must equal the number of entries.
    archive->assets_.resize(archive->entries_.size());
    return archive;
}

std::vector<uint8_t> AssetArchive::write(const std::vector<AssetSource>& assets, size_t min_size) {
    std::vector<uint8_t> out(magic, magic + 4);
    put<uint32_t>(out, version);
    put<uint32_t>(out, static_cast<uint32_t>(assets.size()));
    for (const auto& a : assets) {
        // Both size checks come before the narrowing casts below; a truncated length would make
        // the reader take the following bytes for the wrong field.
        if (a.name.size() > UINT16_MAX)
            throw std::invalid_argument(
                "asset name is longer than 65535 bytes: " + a.name.substr(0, 64) + "...");
        if (a.bytes.size() > UINT32_MAX)
            throw std::invalid_argument("asset '" + a.name + "' is larger than 4 GiB");
        put<uint16_t>(out, static_cast<uint16_t>(a.name.size()));
        out.insert(out.end(), a.name.begin(), a.name.end());
        out.push_back(static_cast<uint8_t>(a.kind));
        put<uint32_t>(out, static_cast<uint32_t>(a.bytes.size()));
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    }
    // Only ever grows the output. An archive without assets is 12 bytes, so a min_size of 16 adds
    // 4 zeros and a min_size of 8 adds none.
    if (out.size() < min_size) out.resize(min_size, 0);
    return out;
}

const std::vector<std::shared_ptr<Asset>>& AssetArchive::load_all_assets() {
    for (size_t i = 0; i < assets_.size(); ++i) load_asset_at(i);
    return assets_;
}

// A linear scan in archive order. When names repeat, the first one wins and the later ones can be
// reached by index only.
std::shared_ptr<Asset> AssetArchive::load_asset(const std::string& name) {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name) return load_asset_at(i);
    return nullptr;
}

std::shared_ptr<Asset> AssetArchive::load_asset_at(size_t index) {
    if (index >= assets_.size()) return nullptr;
    std::shared_ptr<Asset>& slot = assets_[index];
    if (slot) return slot;
    const Entry& e = entries_[index];
    auto a = std::make_shared<Asset>();
    a->name = e.name;
    a->kind = e.kind;
    // The encoded image is not copied into the asset, so a texture asset's bytes stay empty. Other
    // kinds get a copy, and the entry keeps its own.
    if (e.kind == AssetKind::texture) {
        auto t = Texture::create(2, 2);
        t->name = e.name;
        if (t->load_image(e.bytes, true)) a->texture = std::move(t);
    } else {
        a->bytes = e.bytes;
    }
    // Stored even when decoding failed, so a broken image is tried once and later calls return the
    // same asset with its null texture.
    slot = a;
    return a;
}

std::vector<std::string> AssetArchive::asset_names() const {
    std::vector<std::string> names;
    for (const auto& e : entries_) names.push_back(e.name);
    return names;
}

void AssetArchive::unload(bool unload_all_loaded_objects) {
    // Must run before assets_ is cleared, since the slots are how the loaded textures are found.
    // Clearing both vectors then makes later loads return null or an empty list.
    if (unload_all_loaded_objects)
        for (const auto& a : assets_)
            if (a && a->texture) a->texture->destroy();
    entries_.clear();
    assets_.clear();
    loaded_ = false;
}

}  // namespace dlaunch::engine
