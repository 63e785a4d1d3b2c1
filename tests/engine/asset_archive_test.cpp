/*
 * Builds small archives in memory with AssetArchive::write, reads them back through
 * load_from_memory and checks what comes out. The cases cover order and lookup, padding, refusal
 * of damaged input, decoding on demand and what unloading does to a texture already handed out.
 * Several of them share the two-entry sample archive; the decoding case makes its own with a large
 * JPEG and watches peak memory.
 */
#include "engine/asset_archive.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/peak_rss.h"
#include "support/pictures.h"

namespace dlaunch::engine {
namespace {

// The texture comes first and the text second; the tests that index the loaded assets rely on that
// order.
std::vector<uint8_t> sample_archive(size_t min_size = 0) {
    return AssetArchive::write(
        {{"logo", AssetKind::texture, test::png_bytes(3, 2, {0, 255, 0, 255})},
         {"notes", AssetKind::text, {'h', 'i'}}},
        min_size);
}

TEST(AssetArchiveTest, RoundTripsAssetsInOrderWithTexturesDecoded) {
    auto archive = AssetArchive::load_from_memory(sample_archive(4096));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->asset_names(), (std::vector<std::string>{"logo", "notes"}));
    const auto& assets = archive->load_all_assets();
    ASSERT_EQ(assets.size(), 2u);
    ASSERT_TRUE(assets[0]->texture);
    EXPECT_EQ(assets[0]->texture->width(), 3);
    EXPECT_EQ(assets[0]->texture->name, "logo");
    EXPECT_EQ(assets[1]->kind, AssetKind::text);
    EXPECT_EQ(assets[1]->bytes, (std::vector<uint8_t>{'h', 'i'}));
    // Compares handles, not contents: a lookup by name gives the object loaded before, not a
    // second copy.
    EXPECT_EQ(archive->load_asset("notes"), assets[1]);
    EXPECT_EQ(archive->load_asset("missing"), nullptr);
}

TEST(AssetArchiveTest, WriterPadsToTheMinimumSize) {
    EXPECT_EQ(AssetArchive::write({}, 64).size(), 64u);
    // An empty archive padded to 64 bytes must still load, so padding is not taken for trailing
    // junk.
    EXPECT_TRUE(AssetArchive::load_from_memory(AssetArchive::write({}, 64)));
    // The minimum is a floor, not a cap: content longer than 10 bytes is kept whole.
    EXPECT_GT(sample_archive(10).size(), 10u);
}

TEST(AssetArchiveTest, RefusesBytesThatAreNotAWholeArchive) {
    auto whole = sample_archive();
    auto cut = std::vector<uint8_t>(whole.begin(), whole.end() - 1);
    auto junk = whole;
    junk.push_back(7);
    auto bad_kind = AssetArchive::write({{"x", AssetKind::bytes, {1}}});
    // Offset 15: 4 + 4 + 4 + 2 bytes come before the name and "x" takes one more, which leads to
    // the kind byte. A longer name would move it.
    bad_kind[4 + 4 + 4 + 2 + 1] = 9;
    auto png = test::png_bytes(2, 2, {1, 1, 1, 1});
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {{"empty", {}},
                {"an image", png},
                {"cut short", cut},
                {"trailing junk", junk},
                {"unknown kind", bad_kind}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Fresh for each row, so a message left by an earlier refusal cannot satisfy the check.
        std::string error;
        EXPECT_EQ(AssetArchive::load_from_memory(row.bytes, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

// An asset is decoded when it is asked for, so an archive costs what is taken from it.
TEST(AssetArchiveTest, DecodesATextureOnlyWhenItIsAskedFor) {
    auto archive = AssetArchive::load_from_memory(
        AssetArchive::write({{"small", AssetKind::texture, test::png_bytes(3, 2, {0, 255, 0, 255})},
                             {"big", AssetKind::texture, test::flat_jpeg(4096, 4096, 1)},
                             {"notes", AssetKind::text, {'h', 'i'}}}));
    ASSERT_TRUE(archive);
    // Started once the archive is built, so the cost of making the JPEG is not part of the rise.
    // Decoded, 4096 x 4096 pixels of 4 bytes take 64 MiB, well over the 16 MiB allowed.
    const test::PeakRss first;
    const auto small = archive->load_asset_at(0);
    ASSERT_TRUE(small && small->texture);
    EXPECT_EQ(small->texture->width(), 3);
    EXPECT_EQ(archive->load_asset("notes")->bytes, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_LT(first.rise(), size_t{16} << 20);  // the 64 MiB picture stays undecoded

    const auto big = archive->load_asset("big");
    ASSERT_TRUE(big && big->texture);
    EXPECT_EQ(big->texture->width(), 4096);
    EXPECT_EQ(big->texture->pixel(4095, 4095), (std::array<uint8_t, 4>{128, 128, 128, 255}));
    EXPECT_EQ(archive->load_asset_at(1), big);
    EXPECT_EQ(archive->load_asset_at(3), nullptr);
    const auto& all = archive->load_all_assets();
    ASSERT_EQ(all.size(), 3u);
    // Loading everything reuses what was decoded singly, whether it was taken by index or by name.
    EXPECT_EQ(all[0], small);
    EXPECT_EQ(all[1], big);
}

TEST(AssetArchiveTest, UnloadKeepsOrDestroysLoadedTextures) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all);
        auto archive = AssetArchive::load_from_memory(sample_archive());
        // This handle is used after the unload in both runs: unload(false) leaves the texture
        // alive, unload(true) destroys it although it is still held here.
        auto texture = archive->load_all_assets()[0]->texture;
        archive->unload(all);
        EXPECT_FALSE(archive->loaded());
        EXPECT_TRUE(archive->load_all_assets().empty());
        EXPECT_EQ(texture->alive(), !all);
    }
}

}  // namespace
}  // namespace dlaunch::engine
