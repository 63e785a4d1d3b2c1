// The codecs behind delta updates: the resynchronising gzip writer (valid gzip for every size,
// decoded by every reader, an edit disturbing only the chunks around it), zstd patches between
// containers (exact, bounded by the expected length, refused when damaged or for another base)
// and the patch index read from literal texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_frameHeaderSize
#include <zstd.h>

#include <string>
#include <vector>

#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip.h"
#include "util/gzip_resync.h"
#include "util/patch_index.h"
#include "util/zpatch.h"

namespace dlaunch {
namespace {

// Module-like bytes: text runs and binary tables from a fixed seed.
Bytes payload(size_t n, uint64_t seed = 1) {
    static const char* words[] = {"return ", "int ", "player", ".hp",   " = ",   "if (",  ") {\n",
                                  "}\n",     "for ", "  ",     "item_", "0x",    "false", ";\n",
                                  "npc_",    "map",  "skill",  "[i]",   "->buf", "level"};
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
        if (next() % 4) {
            const char* w = words[next() % std::size(words)];
            for (; *w && out.size() < n; ++w) out.push_back(static_cast<uint8_t>(*w));
        } else {
            for (int i = 0; i < 8 && out.size() < n; ++i)
                out.push_back(static_cast<uint8_t>(next()));
        }
    }
    return out;
}

// zlib's reading of a gzip stream, a reader independent of libdeflate.
Bytes zlib_gunzip(const Bytes& g, size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    Bytes out(expected + 1);
    z.next_in = const_cast<Bytef*>(g.data());
    z.avail_in = static_cast<uInt>(g.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u);  // one member, nothing after it
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

TEST(ResyncGzip, EverySizeIsOneValidGzipMemberThatBothReadersDecode) {
    struct Row {
        const char* name;
        Bytes input;
    } const rows[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"below the window", payload(1000)},
        {"one chunk at least", payload(gzip::resync_min + 1)},
        {"about a mean chunk", payload(gzip::resync_mean)},
        {"many chunks", payload(1 << 20)},
        {"zeros", Bytes(300000, 0)},  // a constant sum: boundaries at the minimum spacing or none
        {"noise",
         [] {
             Bytes b(200000);
             uint32_t x = 7;
             for (auto& c : b) c = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
             return b;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes g = gzip::compress_resynchronising(row.input);
        ASSERT_GE(g.size(), 18u);
        EXPECT_EQ(g[0], 0x1f);
        EXPECT_EQ(g[1], 0x8b);
        EXPECT_EQ(gzip::decompress(g, size_t{1} << 30), row.input);
        EXPECT_EQ(zlib_gunzip(g, row.input.size()), row.input);
        // Chunks are never closer than the minimum, and the writer is deterministic.
        const std::vector<size_t> cuts = gzip::resync_boundaries(row.input);
        for (size_t i = 0; i < cuts.size(); ++i)
            EXPECT_GE(cuts[i] - (i ? cuts[i - 1] : 0), gzip::resync_min);
        EXPECT_EQ(gzip::compress_resynchronising(row.input), g);
    }
}

// How many bytes two gzip streams share at their start and before their trailers (CRC and length,
// which differ whenever the content does).
std::pair<size_t, size_t> shared_ends(const Bytes& a, const Bytes& b) {
    const size_t na = a.size() - 8, nb = b.size() - 8;
    size_t head = 0, tail = 0;
    while (head < na && head < nb && a[head] == b[head]) ++head;
    while (tail < na - head && tail < nb - head && a[na - 1 - tail] == b[nb - 1 - tail]) ++tail;
    return {head, tail};
}

TEST(ResyncGzip, AnEditInTheMiddleLeavesAllButTheBlocksAroundItIdentical) {
    const Bytes before = payload(1 << 20, 5);
    struct Row {
        const char* name;
        Bytes after;
    } rows[] = {
        {"one byte changed", before}, {"one byte inserted", before}, {"one byte removed", before}};
    rows[0].after[before.size() / 2] ^= 0x55;
    rows[1].after.insert(rows[1].after.begin() + before.size() / 2, 0x55);
    rows[2].after.erase(rows[2].after.begin() + before.size() / 2);
    const Bytes g1 = gzip::compress_resynchronising(before);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes g2 = gzip::compress_resynchronising(row.after);
        const auto [head, tail] = shared_ends(g1, g2);
        // The differing middle is a few chunks' worth of deflate data, not the rest of the
        // stream as a plain writer's would be.
        const size_t differing = g2.size() - 8 - head - tail;
        EXPECT_LT(differing, 4 * gzip::resync_mean / 2) << "of " << g2.size();
        EXPECT_GT(head, g2.size() / 3);
    }
}

TEST(ResyncGzip, CostsLittleAgainstThePlainWriter) {
    const Bytes in = payload(4 << 20, 9);
    const double ratio = static_cast<double>(gzip::compress_resynchronising(in).size()) /
                         static_cast<double>(gzip::compress(in).size());
    EXPECT_LT(ratio, 1.03);
}

TEST(Zpatch, TurnsOneContainerIntoTheOtherExactly) {
    const Bytes v1 = payload(600000, 3);
    Bytes v2 = v1;
    for (size_t i = 0; i < 3000; ++i) v2[300000 + i] = static_cast<uint8_t>(i);
    v2.insert(v2.end(), v1.begin(), v1.begin() + 1000);
    const Bytes c1 = Eutil::encrypt(gzip::compress_resynchronising(v1));
    const Bytes c2 = Eutil::encrypt(gzip::compress_resynchronising(v2));
    const Bytes patch = zpatch::make_between_containers(c1, c2);
    // The chunks around the two edits, not the whole file.
    EXPECT_LT(patch.size(), c2.size() / 3);
    EXPECT_EQ(zpatch::rebuild_container(c1, patch, c2.size()), c2);
    EXPECT_EQ(Eutil::byte_decode(zpatch::rebuild_container(c1, patch, c2.size())), v2);
    // From an empty container and to one.
    const Bytes c0 = Eutil::byte_encode({});
    EXPECT_EQ(zpatch::rebuild_container(c0, zpatch::make_between_containers(c0, c2), c2.size()),
              c2);
    EXPECT_EQ(zpatch::rebuild_container(c2, zpatch::make_between_containers(c2, c0), c0.size()),
              c0);
}

// The frame of `patch` under a header written here: a window of 2^window_log (not a single
// segment), a stated content size, with or without the checksum; its blocks as they are.
Bytes reframe(const Bytes& patch, int window_log, uint32_t content, bool checksum) {
    const size_t header = ZSTD_frameHeaderSize(patch.data(), patch.size());
    EXPECT_FALSE(ZSTD_isError(header));
    Bytes out = {0x28, 0xb5, 0x2f, 0xfd};
    out.push_back(static_cast<uint8_t>(2 << 6 | (checksum ? 4 : 0)));  // a 4-byte content size
    out.push_back(static_cast<uint8_t>((window_log - 10) << 3));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(content >> (8 * i)));
    // zpatch::make writes the checksum: its last 4 bytes.
    out.insert(out.end(), patch.begin() + static_cast<std::ptrdiff_t>(header),
               patch.end() - (checksum ? 0 : 4));
    return out;
}

TEST(Zpatch, RefusesPatchesThatAreDamagedForAnotherBaseOrAnotherLength) {
    const Bytes from = payload(200000, 1);
    Bytes to = from;
    to[150000] ^= 1;
    const Bytes patch = zpatch::make(from, to);
    Bytes flipped = patch;
    flipped[flipped.size() / 2] ^= 1;
    Bytes other_base = from;  // what the patch copies from is not there
    for (size_t i = 1000; i < 9000; ++i) other_base[i] ^= 0x21;
    Bytes trailing = patch;
    trailing.push_back(0);
    const auto n = static_cast<uint32_t>(to.size());
    // The header written here is sound: the same blocks under it rebuild the stream.
    EXPECT_EQ(zpatch::apply(from, reframe(patch, 19, n, true), to.size()), to);
    struct Row {
        const char* name;
        const Bytes* base;
        Bytes patch;
        size_t length;
        const char* message;
    } const rows[] = {
        {"a flipped bit", &from, flipped, to.size(), "zpatch: apply"},
        {"another base", &other_base, patch, to.size(), "zpatch: apply"},
        {"another length", &from, patch, to.size() - 1, "not 199999"},
        {"a byte after the frame", &from, trailing, to.size(), "1 bytes follow"},
        {"not zstd", &from, Bytes(100, 7), to.size(), "not a zstd frame"},
        {"cut short", &from, Bytes(patch.begin(), patch.begin() + 20), to.size(), "zpatch"},
        // The decoder would keep a window this large; these sizes need 2^19 bytes.
        {"a window of 2^31", &from, reframe(patch, 31, n, true), to.size(), "window"},
        {"a window of 2^20", &from, reframe(patch, 20, n, true), to.size(), "window"},
        {"no checksum", &from, reframe(patch, 19, n, false), to.size(), "no checksum"},
        // Stated as one byte less than its blocks make: no byte past the stated size is written.
        {"blocks past the stated size", &from, reframe(patch, 19, n - 1, true), to.size() - 1,
         "zpatch: apply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            zpatch::apply(*row.base, row.patch, row.length);
            ADD_FAILURE() << "accepted";
        } catch (const CodecError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(row.message));
        }
    }
    EXPECT_EQ(zpatch::apply(from, patch, to.size()), to);
}

const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

TEST(PatchIndex, ReadsWellFormedLinesAndSkipsTheRest) {
    const std::string good = "m.so " + kA + " " + kB + " " + kC + " 123";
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
        {"m.so  " + kA + " " + kB + " " + kC + " 123\n", 0, 1},                 // two spaces
        {"m.so " + kA + " " + kB + " " + kC + " 123 \n", 0, 1},                 // a trailing space
        {"m.so " + kA + " " + kB + " " + kC + "\n", 0, 1},                      // four fields
        {"m.so " + std::string(32, 'A') + " " + kB + " " + kC + " 1\n", 0, 1},  // upper case
        {"m.so " + kA.substr(1) + " " + kB + " " + kC + " 1\n", 0, 1},          // 31 digits
        {"m.so " + kA + " " + kB + " " + kC + " 012\n", 0, 1},
        {"m.so " + kA + " " + kB + " " + kC + " -1\n", 0, 1},
        {"m.so " + kA + " " + kB + " " + kC + " 99999999999999999999\n", 0, 1},
        {" " + kA + " " + kB + " " + kC + " 1\n", 0, 1},  // no name
        {"\n" + good + "\ngarbage\n", 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        size_t skipped = 9;
        const std::vector<PatchLine> lines = PatchIndex::read(
            {reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size()}, skipped);
        EXPECT_EQ(lines.size(), row.lines);
        EXPECT_EQ(skipped, row.skipped);
    }
    size_t skipped = 0;
    const std::string two = good + "\nb_c.so " + kB + " " + kC + " " + kA + " 7\n";
    const auto lines =
        PatchIndex::read({reinterpret_cast<const uint8_t*>(two.data()), two.size()}, skipped);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (PatchLine{"m.so", kA, kB, kC, 123}));
    EXPECT_EQ(lines[1].file_name(), "b_c.so_" + kB + "_" + kC + ".zpatch");
    EXPECT_EQ(PatchIndex::write(lines), two);
}

}  // namespace
}  // namespace dlaunch
