// Raw patches: the container a device rebuilds from the old one and a patch of the decoded
// module is the publisher's byte for byte, whatever the edit and wherever it falls; what is not
// a rebuild of the writer's own container is refused; the index "_patches2" read from literal
// texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/test_modules.h"
#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"
#include "util/raw_patch.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Bytes as a module carries them: code-like text and tables, or noise (`noise`).
Bytes content(size_t n, uint64_t seed, bool noise = false) {
    static const char* words[] = {"return ", "int ", "player", ".hp", " = ", "if (", ") {\n",
                                  "}\n",     "for ", "item_",  "0x",  ";\n", "npc_", "skill"};
    Bytes out;
    out.reserve(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    while (out.size() < n) {
        if (noise || next() % 4 == 0) {
            out.push_back(static_cast<uint8_t>(next()));
            continue;
        }
        for (const char* w = words[next() % std::size(words)]; *w && out.size() < n; ++w)
            out.push_back(static_cast<uint8_t>(*w));
    }
    return out;
}

Bytes container(const Bytes& module) {
    return Eutil::encrypt(gzip::compress_resynchronising(module));
}

Bytes edited(Bytes b, size_t at) {
    b[at] ^= 0x5a;
    return b;
}

TEST(RawPatch, RebuildsThePublishedContainerByteForByte) {
    const Bytes mid = content(600'000, 1);
    const std::vector<size_t> cuts = gzip::resync_boundaries(mid);
    ASSERT_GE(cuts.size(), 3u);
    // A boundary moved: bytes inserted just before one shift it and everything after.
    Bytes moved = mid;
    moved.insert(moved.begin() + static_cast<ptrdiff_t>(cuts[1] - 10), 37, 'x');
    // A boundary gone: the chunk before it and the one after it become one.
    Bytes merged = mid;
    merged[cuts[0] - 1] ^= 1;
    const Bytes noise = content(300'000, 2, true);
    const Bytes big = content(20u << 20, 3);
    Bytes big_edit = big;
    const Bytes tables = content(4096, 4);
    std::copy(tables.begin(), tables.end(), big_edit.begin() + (10u << 20));
    const Bytes game_a = test::module_bytes(TEST_MODULE_GAME_A);
    const Bytes game_b = test::module_bytes(TEST_MODULE_GAME_B);
    struct Case {
        const char* what;
        Bytes from, to;
        size_t max_patch;  // 0: no bound worth stating
    } const cases[] = {
        {"empty to empty", {}, {}, 0},
        {"empty to tiny", {}, content(5, 5), 0},
        {"tiny to empty", content(5, 5), {}, 0},
        {"tiny edited", content(9, 6), edited(content(9, 6), 4), 0},
        {"incompressible edited", noise, edited(noise, 150'000), 150},
        {"one byte edited at the start", mid, edited(mid, 0), 150},
        {"one byte edited in the middle", mid, edited(mid, mid.size() / 2), 150},
        {"one byte edited at the end", mid, edited(mid, mid.size() - 1), 150},
        {"a boundary moved", mid, moved, 200},
        {"a boundary gone", mid, merged, 150},
        {"unchanged", mid, mid, 150},
        {"a real module rebuilt with another string", game_a, game_b, 0},
        {"20 MB with 4 KiB of tables rewritten", big, big_edit, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes from = container(c.from), to = container(c.to);
        // zstd's level changes the patch, not what it rebuilds: the 20 MB one is made fast.
        const raw_patch::Made m = raw_patch::make(from, to, nullptr, c.from.size() > 1e7 ? 1 : 19);
        EXPECT_EQ(m.raw_length, c.to.size());
        if (c.max_patch) {
            EXPECT_LE(m.patch.size(), c.max_patch);
        }
        EXPECT_TRUE(raw_patch::rebuild(from, m.patch, m.raw_length) == to);
    }
}

TEST(RawPatch, RefusesWhatIsNotARebuildOfTheWritersContainer) {
    const Bytes v1 = content(300'000, 7), v2 = edited(v1, 1000);
    const Bytes from = container(v1), to = container(v2);
    const raw_patch::Made m = raw_patch::make(from, to);
    Bytes damaged = m.patch;
    damaged[damaged.size() / 2] ^= 1;
    Bytes other_encoder = m.patch;
    other_encoder[8] = 'x';  // "xibdeflate-..."
    const Bytes bare(m.patch.begin() + 8 + std::string(gzip::resync_encoder()).size(),
                     m.patch.end());
    Bytes cut_container = from;
    cut_container.resize(cut_container.size() - 9);
    struct Case {
        const char* what;
        Bytes from, patch;
        uint64_t raw_length;
        const char* says;
    } const cases[] = {
        {"another base", container(content(300'000, 8)), m.patch, m.raw_length,
         "raw patch: zpatch"},
        {"a damaged patch", from, damaged, m.raw_length, "raw patch: zpatch"},
        {"another encoder", from, other_encoder, m.raw_length, "needs the encoder xibdeflate-"},
        {"no encoder frame", from, bare, m.raw_length, "no encoder frame"},
        {"another raw length", from, m.patch, m.raw_length + 1,
         "raw patch: zpatch: the patch makes"},
        {"a base of the plain writer", Eutil::byte_encode(v1), m.patch, m.raw_length,
         "not one of the resynchronising writer"},
        {"a base cut short", cut_container, m.patch, m.raw_length, "old container"},
        {"a raw length past the decode limit", from, m.patch, Eutil::decode_limit + 1,
         "decode limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            raw_patch::rebuild(c.from, c.patch, c.raw_length);
            ADD_FAILURE() << "rebuilt";
        } catch (const CodecError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.says));
        }
    }
    // The publisher makes none where the new container is not the writer's: the device's
    // rebuild could not give it.
    try {
        raw_patch::make(from, Eutil::byte_encode(v2));
        ADD_FAILURE() << "made";
    } catch (const CodecError& e) {
        EXPECT_THAT(e.what(), HasSubstr(gzip::resync_encoder()));
    }
}

TEST(RawPatch, NamesTheEncoderItRebuildsWithAndTheLengthItMakes) {
    EXPECT_TRUE(RawPatchIndex::is_encoder(gzip::resync_encoder())) << gzip::resync_encoder();
    EXPECT_THAT(gzip::resync_encoder(), HasSubstr("libdeflate-"));
    const Bytes v1 = content(5000, 9), v2 = content(7000, 9);
    const raw_patch::Made m = raw_patch::make(container(v1), container(v2));
    const raw_patch::Header h = raw_patch::read_header(m.patch);
    EXPECT_EQ(h.encoder, gzip::resync_encoder());
    EXPECT_EQ(h.raw_length, v2.size());
}

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

TEST(RawPatchIndex, ReadsWellFormedLinesAndSkipsTheRest) {
    const std::string digests = kA + " " + kB + " " + kC;
    const std::string good = "m.so " + digests + " 123 4567 libdeflate-1.14-l12-p64k";
    struct Row {
        std::string text;
        size_t lines;
        size_t skipped;
    } const rows[] = {
        {"", 0, 0},
        {good + "\n", 1, 0},
        {good, 1, 0},  // the last line need not end in "\n"
        {good + "\n" + good + "\n", 2, 0},
        {good + "\r\n", 0, 1},
        {good + " \n", 0, 1},                                         // a trailing space
        {good + " x\n", 0, 1},                                        // eight fields
        {"m.so " + digests + " 123\n", 0, 1},                         // a "_patches" line
        {"m.so " + digests + " 123 4567\n", 0, 1},                    // no encoder
        {"m.so " + digests + " 123  e\n", 0, 1},                      // two spaces
        {"m.so " + digests + " 123 0456 e\n", 0, 1},                  // a leading zero
        {"m.so " + digests + " 123 -4 e\n", 0, 1},                    // a sign
        {"m.so " + digests + " 123 99999999999999999999 e\n", 0, 1},  // 20 digits
        {"m.so " + digests + " 123 0 e\n", 1, 0},                     // an empty module
        {"m.so " + digests + " 123 4 Libdeflate\n", 0, 1},            // upper case
        {"m.so " + digests + " 123 4 lib_deflate\n", 0, 1},           // not of a-z 0-9 . -
        {"m.so " + digests + " 123 4 " + std::string(64, 'e') + "\n", 1, 0},
        {"m.so " + digests + " 123 4 " + std::string(65, 'e') + "\n", 0, 1},
        {"m.so " + std::string(32, 'A') + " " + kB + " " + kC + " 1 2 e\n", 0, 1},
        {" " + digests + " 1 2 e\n", 0, 1},  // no name
        {"\n" + good + "\ngarbage\n", 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        size_t skipped = 9;
        const std::vector<RawPatchLine> lines = RawPatchIndex::read(
            {reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size()}, skipped);
        EXPECT_EQ(lines.size(), row.lines);
        EXPECT_EQ(skipped, row.skipped);
    }
    size_t skipped = 0;
    const std::string two = good + "\nb_c.so " + kB + " " + kC + " " + kA + " 7 8 e.1\n";
    const auto lines =
        RawPatchIndex::read({reinterpret_cast<const uint8_t*>(two.data()), two.size()}, skipped);
    ASSERT_EQ(lines.size(), 2u);
    const RawPatchLine first{PatchLine{"m.so", kA, kB, kC, 123}, 4567, "libdeflate-1.14-l12-p64k"};
    EXPECT_EQ(lines[0], first);
    EXPECT_EQ(lines[1].file_name(), "b_c.so_" + kB + "_" + kC + ".rpatch");
    EXPECT_EQ(RawPatchIndex::write(lines), two);
}

}  // namespace
}  // namespace dlaunch
