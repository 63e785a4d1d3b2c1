#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/e_ini.h"
#include "engine/clock.h"
#include "engine/files.h"
#include "support/hostile_inputs.h"
#include "support/payload.h"
#include "support/test_env.h"
#include "util/alloc_probe.h"
#include "util/codec_error.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using test::payload;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes key_bytes() {
    return bytes(Eutil::default_key());
}

// "hello" and " world" as written by gzip(1), an independent writer.
const Bytes kHelloGz = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86,
                        0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
const Bytes kWorldGz = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                        0x03, 0x53, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x01, 0x00,
                        0xcb, 0x42, 0x3b, 0x4a, 0x06, 0x00, 0x00, 0x00};

// Takes the first part by value and appends to that copy, so shared constants such as kHelloGz
// stay as they are.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Codecs : public test::TestEnv {
  protected:
    // These settings are statics that outlive a test: without the reset, the 1000-byte limit of
    // DecodeLimit would make later tests with larger content fail.
    void TearDown() override {
        Eutil::decode_limit = size_t{1} << 30;
        E_ini::log = 0;
        test::TestEnv::TearDown();
    }
};

// Fixes the container format byte by byte: same length as the gzip stream, with only positions 0,
// 3, 6 and so on XORed with successive key bytes.
TEST_F(Codecs, ContainerIsGzipWithEveryThirdByteScrambled) {
    const Bytes p = payload(500, true);
    const Bytes g = Eutil::compress(p);
    const Bytes c = Eutil::byte_encode(p);
    const Bytes key = key_bytes();
    ASSERT_EQ(key.size(), 8u);
    ASSERT_EQ(c.size(), g.size());
    // Guards the fixed index 24 used below, which would otherwise read past the end of a short
    // stream.
    ASSERT_GT(c.size(), 25u);
    EXPECT_EQ(g[0], 0x1f);
    EXPECT_EQ(c[0], 0x1f ^ key[0]);
    for (size_t i : {1, 2, 4, 5}) EXPECT_EQ(c[i], g[i]) << i;
    EXPECT_EQ(c[24], g[24] ^ key[0]);  // the ninth scrambled byte wraps to key byte 0
    for (size_t i = 0; i < c.size(); ++i) {
        // The key index counts scrambled bytes, not positions: i = 21 gives 21 / 3 = 7, the last
        // of the 8 key bytes, and i = 27 gives 9 % 8 = 1.
        const uint8_t want = i % 3 ? g[i] : g[i] ^ key[i / 3 % key.size()];
        ASSERT_EQ(c[i], want) << i;
    }
}

TEST_F(Codecs, RoundTrips) {
    const struct {
        const char* name;
        Bytes p;
    } rows[] = {
        // Large first, so the small ones decode through a reused buffer with stale bytes.
        {"large text", payload(3 << 20, true)},
        {"container past the kept buffer", payload(9 << 20, false)},
        {"empty", {}},
        {"one byte", {0x00}},
        {"text", bytes("hello hot update")},
        {"chinese", bytes("网络异常，请检查网络")},
        {"binary noise", payload(1 << 20, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes c = Eutil::byte_encode(row.p);
        EXPECT_EQ(Eutil::byte_decode(c), row.p);
        EXPECT_EQ(Eutil::decompress(Eutil::compress(row.p)), row.p);
        const Bytes e = Eutil::encrypt(row.p);
        // XOR with the same key bytes undoes itself, so encrypt and decrypt must be the same
        // operation and applying it twice must give the input back.
        EXPECT_EQ(e, Eutil::decrypt(row.p));
        EXPECT_EQ(Eutil::decrypt(e), row.p);
        EXPECT_EQ(e.size(), row.p.size());
    }
}

TEST_F(Codecs, ReadsStreamsOfOtherWritersAndConcatenatedMembers) {
    EXPECT_EQ(Eutil::decompress(kHelloGz), bytes("hello"));
    // Scrambling a finished gzip stream is all it takes to make a container, so encrypt stands in
    // for the second half of byte_encode here.
    EXPECT_EQ(Eutil::byte_decode(Eutil::encrypt(kHelloGz)),
              bytes("hello"));  // a server's container
    // Gzip allows several members in a row, and their contents must come out joined in order.
    EXPECT_EQ(Eutil::decompress(concat(kHelloGz, kWorldGz)), bytes("hello world"));
    // The last member's size field is far below the whole content: the buffer has to grow.
    const Bytes big = payload(300000, true);
    // The closing size field says 5 while the whole content is 300005 bytes.
    EXPECT_EQ(Eutil::decompress(concat(Eutil::compress(big), kHelloGz)),
              concat(big, bytes("hello")));
}

TEST_F(Codecs, RefusesWhatIsNotAStream) {
    Bytes truncated = Eutil::byte_encode(payload(2000, true));
    // Cuts into the 8-byte gzip trailer: the 4 size bytes and the last CRC byte go, while the
    // compressed data stays complete.
    truncated.resize(truncated.size() - 5);
    Bytes bad_crc = kHelloGz;
    // Of the 25 bytes the last 4 are the size and the 4 before them the CRC, so index 19 is a CRC
    // byte. The data still inflates to "hello" and only the checksum disagrees.
    bad_crc[bad_crc.size() - 6] ^= 1;
    const struct {
        const char* name;
        Bytes in;
        // The two entry points need separate rows because byte_decode scrambles its input first: a
        // good gzip stream is refused there, since it arrives at the gzip reader with its bytes
        // changed.
        bool container;  // through byte_decode rather than decompress
    } rows[] = {
        {"empty", {}, false},
        {"plain text", bytes("not a gzip stream at all"), false},
        {"bad crc", bad_crc, false},
        {"trailing zeros", concat(kHelloGz, {0, 0, 0, 0}), false},
        {"trailing half member", concat(kHelloGz, Bytes(kWorldGz.begin(), kWorldGz.begin() + 12)),
         false},
        {"text as container", bytes("this is not a container of any kind"), true},
        {"unscrambled gzip as container", Eutil::compress(payload(100, true)), true},
        {"truncated container", truncated, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.container)
            EXPECT_THROW(Eutil::byte_decode(row.in), CodecError);
        else
            EXPECT_THROW(Eutil::decompress(row.in), CodecError);
    }
    // A refusal is reported through the exception alone; nothing is written to the console as
    // well.
    EXPECT_TRUE(console_->lines.empty());
}

TEST_F(Codecs, DecodeLimit) {
    Eutil::decode_limit = 1000;
    // The limit is inclusive: content of exactly 1000 bytes still decodes.
    EXPECT_EQ(Eutil::byte_decode(Eutil::byte_encode(payload(1000, true))).size(), 1000u);
    try {
        Eutil::byte_decode(Eutil::byte_encode(payload(5000, true)));
        FAIL() << "no failure past the limit";
    } catch (const CodecError& e) {
        // The message has to name the limit in force, so a reader of the error can tell a limit
        // from a damaged stream.
        EXPECT_NE(std::string(e.what()).find("limit of 1000 bytes"), std::string::npos) << e.what();
    }
}

// decrypt into the caller's buffer, or where the bytes are, gives what decrypt gives: a buffer
// too short is replaced (with room to spare once it has been used), a longer one keeps its
// storage and only its first bytes are written.
TEST_F(Codecs, DecryptIntoABufferOrInPlaceGivesWhatDecryptGives) {
    // A pair with a key other than the built-in one, so a call that ignored its pair argument
    // would give different bytes and fail.
    const Cdes own = *Eutil::setCD_key("0ther k3y", Eutil::default_civ());
    Bytes into;
    // The rows share `into`, so each depends on the one before. The first allocation is exactly
    // 1000 bytes, 600 then fit in it, 2000 do not and get 2000 + 250 = 2250, and empty input
    // leaves that size alone.
    const struct {
        const char* name;
        Bytes in;
        size_t size_after;  // of `into`
    } rows[] = {
        {"into an empty buffer", payload(1000, false), 1000},
        {"shorter, into the same storage", payload(600, false, 2), 1000},
        {"longer, into a new buffer with room", payload(2000, false, 3), 2000 + 2000 / 8},
        {"empty", {}, 2250},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes want = Eutil::decrypt(row.in, &own);
        // Address and size are taken before the call, because decrypt_into may replace the buffer
        // and both would then describe the new one.
        const uint8_t* storage = into.data();
        const bool fits = into.size() >= row.in.size();
        const std::span<const uint8_t> out = Eutil::decrypt_into(row.in, into, &own);
        EXPECT_TRUE(Bytes(out.begin(), out.end()) == want);
        EXPECT_EQ(into.size(), row.size_after);
        if (fits) {
            EXPECT_EQ(into.data(), storage);
        }
        // For empty input only the length of the returned span is fixed, not where it points.
        if (!row.in.empty()) {
            EXPECT_EQ(out.data(), into.data());
        }
        Bytes in_place = row.in;
        Eutil::decrypt_in_place(in_place, &own);
        EXPECT_TRUE(in_place == want);
    }
    // Without a pair of its own, the global pair.
    const Bytes p = payload(100, false);
    Bytes in_place = p;
    Eutil::decrypt_in_place(in_place);
    EXPECT_TRUE(in_place == Eutil::decrypt(p));
    const std::span<const uint8_t> out = Eutil::decrypt_into(p, into);
    EXPECT_TRUE(Bytes(out.begin(), out.end()) == Eutil::decrypt(p));
    // A pair whose key is empty is refused, as decrypt refuses it, but not for empty input.
    Cdes empty;
    // Makes the key present but empty. That differs from a pair with no key at all, which falls
    // back to the global key, as GlobalPair checks.
    empty.key.emplace();
    EXPECT_THROW(Eutil::decrypt_into(p, into, &empty), std::out_of_range);
    EXPECT_THROW(Eutil::decrypt_in_place(in_place, &empty), std::out_of_range);
    EXPECT_THROW(Eutil::decrypt(p, &empty), std::out_of_range);
    // With no bytes to scramble no key byte is needed, so the empty key does not matter.
    Bytes none;
    EXPECT_NO_THROW(Eutil::decrypt_in_place(none, &empty));
    EXPECT_TRUE(Eutil::decrypt_into(none, into, &empty).empty());
    EXPECT_TRUE(console_->lines.empty());
}

TEST_F(Codecs, ForgedSizeFieldDoesNotAllocateIt) {
    Bytes g = Eutil::compress(payload(200, true));
    // A gzip stream ends with its content length as 4 little-endian bytes, so all 0xff claims
    // 4294967295 bytes for a content of 200.
    for (size_t i = g.size() - 4; i < g.size(); ++i) g[i] = 0xff;  // claims ~4 GiB
    // Reset after the stream is built, so that only allocations made by decompress count towards
    // the 1 MiB bound.
    test::reset_largest_alloc();
    EXPECT_THROW(Eutil::decompress(g), CodecError);
    EXPECT_LT(test::largest_alloc(), size_t{1} << 20);
}

// Streams whose trailer lies, or whose content is far longer than the trailer or the input
// suggest, are decoded straight into one buffer of their content (or refused) without holding
// more than that at any time: no zero-filled guess, no doubling while growing.
TEST_F(Codecs, HostileStreamsCostNoMoreThanTheirContent) {
    const Bytes a = payload(4 << 20, true, 1), b = payload(4 << 20, true, 2),
                c = payload(4 << 20, false, 3);
    const Bytes ga = Eutil::compress(a), gb = Eutil::compress(b), gc = Eutil::compress(c);
    // The trailer is believed up to 16 times the stream: a lie costs that much, no more.
    const Bytes forged = test::forged_trailer_gzip(1 << 20, 1u << 30);
    // A whole member followed by the same one without its last 9 bytes: the 8-byte trailer and one
    // byte of compressed data. The failure comes only after 4 MiB have decoded properly.
    const Bytes broken = concat(ga, Bytes(ga.begin(), ga.end() - 9));
    const Bytes bomb = test::zeros_gzip(96 << 20);
    // Room of 1 MiB for the decoder's own state and small allocations on top of the content. It is
    // well below the 4 MiB of one member, so a second copy of a member would break the bound.
    constexpr size_t kSlack = size_t{1} << 20;
    const struct {
        const char* name;
        Bytes stream;
        size_t limit;
        Bytes want;         // the content, when it decodes
        const char* error;  // a part of the error text, when it does not
        // Upper bound in bytes on what may be held at once. Rows that decode get the size of their
        // content, rows that fail get 16 times the stream, each plus the slack.
        size_t most_held;
    } rows[] = {
        {"noise with a trailer claiming 1 GiB",
         forged,
         size_t{1} << 30,
         {},
         "not a valid gzip stream",
         16 * forged.size() + kSlack},
        {"two members", concat(ga, gb), size_t{1} << 30, concat(a, b), nullptr, (8 << 20) + kSlack},
        {"three members", concat(concat(ga, gb), gc), size_t{1} << 30, concat(concat(a, b), c),
         nullptr, (12 << 20) + kSlack},
        {"zeros, far more than the input", test::zeros_gzip(48 << 20), 64 << 20, Bytes(48 << 20),
         nullptr, (48 << 20) + kSlack},
        {"a bomb past the limit",
         bomb,
         64 << 20,
         {},
         "passes the limit",
         16 * bomb.size() + kSlack},
        {"a member that fails after one that fits",
         broken,
         size_t{1} << 30,
         {},
         "are not a valid gzip member",
         16 * broken.size() + kSlack},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Eutil::decode_limit = row.limit;
        // The table itself holds far more than some bounds allow, 48 MiB of wanted zeros against 9
        // MiB for two members, so the peak has to be counted from here.
        test::reset_peak_alloc();
        std::string error;
        try {
            const Bytes out = Eutil::decompress(row.stream);
            EXPECT_TRUE(out == row.want);
        } catch (const CodecError& e) {
            // An error text left empty means the stream decoded, which the check below relies on
            // for rows without an expected error.
            error = e.what();
        }
        if (row.error)
            EXPECT_THAT(error, ::testing::HasSubstr(row.error));
        else
            EXPECT_EQ(error, "");
        EXPECT_LE(test::peak_alloc(), row.most_held);
    }
}

// Every call writes into a separate destination prefilled with 0xEE, so the copy shows too.
// The source is zeros, so a scrambled byte shows the key byte it took.
TEST_F(Codecs, MimaCases) {
    const Bytes key = {0x11, 0x22, 0x33};
    const struct {
        const char* name;
        // Bytes from start up to but not including end are scrambled in steps of off, and an off
        // below 1 acts as 1. The key begins at its first byte wherever start is: start 2, off 4,
        // end 12 touches 2, 6 and 10 with 0x11, 0x22 and 0x33.
        int32_t start, end, off;
        // Only a step that lands outside the 12 bytes throws, not an end beyond them. End 13 with
        // off 3 reaches position 12 and throws; end 14 with off 5 goes 0, 5, 10, 15 and stops
        // without touching anything outside.
        bool throws;
        Bytes want;
    } rows[] = {
        {"off 0: every byte",
         0,
         12,
         0,
         false,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33}},
        {"off 1",
         0,
         12,
         1,
         false,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33}},
        {"negative off",
         0,
         12,
         -4,
         false,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33}},
        {"off 3", 0, 12, 3, false, {0x11, 0, 0, 0x22, 0, 0, 0x33, 0, 0, 0x11, 0, 0}},
        {"start 5 takes key byte 0", 5, 8, 1, false, {0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0, 0, 0, 0}},
        {"start 2 off 4", 2, 12, 4, false, {0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0}},
        {"start == end only copies", 5, 5, 1, false, Bytes(12, 0)},
        {"start > end only copies", 9, 2, 1, false, Bytes(12, 0)},
        {"past the end, scrambled up to it",
         0,
         15,
         1,
         true,
         {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33}},
        {"past the end on a step position",
         0,
         13,
         3,
         true,
         {0x11, 0, 0, 0x22, 0, 0, 0x33, 0, 0, 0x11, 0, 0}},
        {"past the end between steps",
         0,
         14,
         5,
         false,
         {0x11, 0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0x33, 0}},
        {"negative start", -1, 5, 1, true, Bytes(12, 0)},
        {"start beyond the arrays", 20, 30, 1, true, Bytes(12, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes src(12, 0);
        Bytes dst(12, 0xEE);
        // The same case with source and destination being one array, where the copy has to leave
        // the data as it is.
        Bytes in_place(12, 0);
        if (row.throws) {
            EXPECT_THROW(Eutil::mima(src, &key, dst, row.start, row.end, row.off),
                         std::out_of_range);
            EXPECT_THROW(Eutil::mima(in_place, &key, in_place, row.start, row.end, row.off),
                         std::out_of_range);
        } else {
            Eutil::mima(src, &key, dst, row.start, row.end, row.off);
            Eutil::mima(in_place, &key, in_place, row.start, row.end, row.off);
        }
        // Checked after a throw too: the copy and the steps before the bad position have already
        // happened. For a negative start that leaves 12 zeros, not the 0xEE fill.
        EXPECT_EQ(dst, row.want);
        EXPECT_EQ(in_place, row.want);
    }
}

TEST_F(Codecs, MimaRefusals) {
    const Bytes key = {1, 2};
    const Bytes short_src(4, 0);
    Bytes dst(5, 0);
    // The source must cover the whole destination: 4 bytes cannot fill 5, even though the range 0
    // to 4 lies within both.
    EXPECT_THROW(Eutil::mima(short_src, &key, dst, 0, 4, 1), std::out_of_range);
    const Bytes empty_key;
    Bytes b(4, 0);
    EXPECT_THROW(Eutil::mima(b, &empty_key, b, 0, 4, 1), std::out_of_range);
    EXPECT_NO_THROW(Eutil::mima(b, &empty_key, b, 2, 2, 1));  // nothing to scramble
    // A longer source is copied only as far as the destination reaches.
    const Bytes long_src = {9, 9, 9, 9, 9, 9};
    Bytes two(2, 0);
    // Takes 2 of the 6 source bytes and gives 9 ^ 1 = 8 and 9 ^ 2 = 11.
    Eutil::mima(long_src, &key, two, 0, 2, 1);
    EXPECT_EQ(two, (Bytes{9 ^ 1, 9 ^ 2}));
}

// The block-wise scrambler against the plain loop, over steps, key lengths and run lengths that
// cross its mask and chunk sizes, and keys and steps too long for a mask.
TEST_F(Codecs, MimaMatchesThePlainLoop) {
    // The scramble pattern repeats after step times key length bytes: 24 for step 3 and key 8, but
    // 10000000 for step 5000 and key 2000, far beyond the longest run of 20011.
    for (int32_t step : {1, 2, 3, 4, 7, 64, 1500, 5000}) {
        for (size_t klen : {1, 3, 8, 13, 23, 200, 2000}) {
            const Bytes key = payload(klen, false, klen);
            for (int32_t n : {1, 63, 64, 65, 4095, 4097, 20011}) {
                // Start 7 with a run of 1 begins past the end, so nothing is scrambled and the
                // result must be a plain copy.
                for (int32_t start : {0, 7}) {
                    SCOPED_TRACE(testing::Message() << "step " << step << " key " << klen << " n "
                                                    << n << " start " << start);
                    const Bytes src = payload(static_cast<size_t>(n), false, 99);
                    Bytes want = src;
                    // The reference takes one key byte per step and wraps to the first after the
                    // last. It starts from a copy of the source, so bytes between steps stay
                    // unchanged.
                    for (int32_t i = start, k = 0; i < n; i += step) {
                        want[i] = src[i] ^ key[k];
                        k = k + 1 == static_cast<int32_t>(key.size()) ? 0 : k + 1;
                    }
                    Bytes dst(src.size(), 0);
                    Eutil::mima(src, &key, dst, start, n, step);
                    ASSERT_EQ(dst, want);
                    Bytes in_place = src;
                    Eutil::mima(in_place, &key, in_place, start, n, step);
                    ASSERT_EQ(in_place, want);
                }
            }
        }
    }
}

TEST_F(Codecs, GlobalPair) {
    const Bytes p = payload(3000, true);
    // The checks on the built-in pair need a start without a global pair; one left behind by
    // another test would fail here.
    EXPECT_EQ(Eutil::_cdkey, nullptr);
    // Before start-up sets it, the built-in pair stands in.
    const auto builtin = Eutil::setCD_key(Eutil::default_key(), Eutil::default_civ());
    EXPECT_EQ(Eutil::default_key().size(), 8u);
    EXPECT_EQ(Eutil::default_civ().size(), 16u);
    const Bytes encoded = Eutil::byte_encode(p);
    EXPECT_EQ(encoded, Eutil::byte_encode(p, builtin.get()));
    // Falling back to the built-in pair must not install it as the global one.
    EXPECT_EQ(Eutil::_cdkey, nullptr);

    Eutil::setCD_key_g(Eutil::default_key(), Eutil::default_civ());
    // Kept so that the next setCD_key_g can be shown to refill this same object instead of putting
    // a new one in its place.
    const auto global = Eutil::_cdkey;
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(Eutil::byte_encode(p), encoded);

    Eutil::setCD_key_g("密钥", "civ");  // UTF-8 bytes: 6 key bytes
    EXPECT_EQ(Eutil::_cdkey, global);
    EXPECT_EQ(global->key, bytes("密钥"));
    EXPECT_EQ(global->civ, bytes("civ"));
    // The same key in a pair of its own: equal output proves that encrypt without a pair now
    // follows the changed global key.
    const auto other = Eutil::setCD_key("密钥", "civ");
    EXPECT_EQ(Eutil::encrypt(p), Eutil::encrypt(p, other.get()));
    EXPECT_NE(Eutil::encrypt(p), Eutil::encrypt(p, builtin.get()));
    EXPECT_THROW(Eutil::byte_decode(encoded), CodecError);  // made with the old key
    // A pair without a key, and mima without one, fall back to the global key.
    const Cdes keyless;
    EXPECT_EQ(Eutil::encrypt(p, &keyless), Eutil::encrypt(p));
    Bytes m = p;
    // A start of 0, the full length and step 3 are exactly what encrypt does, here with the key
    // left to the global pair.
    Eutil::mima(m, nullptr, m, 0, static_cast<int32_t>(m.size()), 3);
    EXPECT_EQ(m, Eutil::encrypt(p));
    // setCD_key fills a pair it is given and returns it.
    EXPECT_EQ(Eutil::setCD_key("k", "c", other), other);
    EXPECT_EQ(other->key, bytes("k"));
}

TEST_F(Codecs, Md5) {
    const std::string hello = "5d41402abc4b2a76b9719d911017c592";
    const struct {
        // The wanted number of hex digits, rounded down to whole digest bytes: 7 gives 3 bytes or
        // 6 digits, 33 still gives 16 bytes. 34 would need a 17th byte, which an MD5 digest lacks,
        // and throws; below 2 the result is empty.
        int32_t len;
        std::string want;
    } rows[] = {{32, hello}, {33, hello}, {8, "5d41402a"}, {7, "5d4140"},
                {2, "5d"},   {1, ""},     {0, ""},         {-6, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        EXPECT_EQ(Eutil::md5_p("hello", row.len), row.want);
        EXPECT_EQ(Eutil::md5_bytes_p(bytes("hello"), row.len), row.want);
    }
    EXPECT_THROW(Eutil::md5_p("hello", 34), std::out_of_range);
    EXPECT_EQ(Eutil::md5("hello"), hello);
    EXPECT_EQ(Eutil::md5_bytes(bytes("hello")), hello);
    EXPECT_EQ(Eutil::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Eutil::md5("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
}

TEST_F(Codecs, SameDigestIgnoresTheCaseOfHexDigitsAndNothingElse) {
    const std::string hello = "5d41402abc4b2a76b9719d911017c592";
    struct Row {
        std::string a, b;
        bool same;
    } const rows[] = {
        {hello, hello, true},
        {hello, "5D41402ABC4B2A76B9719D911017C592", true},
        {"5D41402ABC4B2A76B9719D911017C592", hello, true},
        {hello, "5d41402ABC4b2a76b9719D911017c592", true},
        {hello, "5d41402abc4b2a76b9719d911017c593", false},
        {hello, hello.substr(0, 31), false},  // a prefix
        {hello, hello + "0", false},
        {"", "", false},      // no digest is no match
        {"5g", "5G", false},  // letters past f are no digits
        {hello, "5d41402abc4b2a76b9719d911017c59\x02", false},
        {hello, "5d41402abc4b2a76b9719d911017c5 2", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.a + " / " + row.b);
        EXPECT_EQ(Eutil::same_digest(row.a, row.b), row.same);
        EXPECT_EQ(Eutil::same_digest(row.b, row.a), row.same);
    }
}

TEST_F(Codecs, Md5File) {
    test::write_file(path("a.bin"), "hello");
    EXPECT_EQ(Eutil::md5file(path("a.bin")), "5d41402abc4b2a76b9719d911017c592");
    // An empty string is the answer for a path that cannot be hashed, and a missing file is an
    // ordinary case that logs nothing.
    EXPECT_EQ(Eutil::md5file(path("missing.bin")), "");
    EXPECT_EQ(Eutil::md5file(dir()), "");  // a folder is not a file
    EXPECT_TRUE(console_->lines.empty());
}

TEST_F(Codecs, Md5FileReadFailureIsLogged) {
    // Overrides read alone, so other questions about the file still get real answers. With the
    // file present, the failure comes from the read and not from the quiet missing-file case.
    struct FailingRead : engine::RealFileBackend {
        std::vector<uint8_t> read(const std::string& p) override {
            throw engine::FileError("read", p, EIO);
        }
    };
    test::write_file(path("a.bin"), "hello");
    engine::set_files(std::make_shared<FailingRead>());
    EXPECT_EQ(Eutil::md5file(path("a.bin")), "");
    ASSERT_EQ(console_->lines.size(), 1u);
    const auto& line = console_->lines[0];
    EXPECT_EQ(line.kind, engine::LogKind::error);
    // The stamp is made again here, so the match needs a clock that gives the same date text now
    // as when the record was written.
    const std::string head = Eutil::date() + "E " + path("a.bin") + "\n";
    EXPECT_EQ(line.text.substr(0, head.size()), head);
    EXPECT_NE(line.text.find("Failed to read"), std::string::npos) << line.text;
    EXPECT_FALSE(test::file_exists(Eutil::logFile));  // console only
}

TEST_F(Codecs, Base64) {
    const struct {
        std::string in, want;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foobar", "Zm9vYmFy"},
                {"中", "5Lit"},
                {"\xfb\xff", "+/8="}};
    // The rows cover both paddings: one leftover byte ends in "==" and two in "=". The bytes fb ff
    // also bring out "+" and "/", the two characters in which URL-safe base64 differs.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(Eutil::base64(row.in), row.want);
        EXPECT_EQ(Eutil::base64_bytes(bytes(row.in)), row.want);
    }
    const std::string long_text = Eutil::base64_bytes(payload(100000, false));
    // Each started group of 3 bytes becomes 4 characters: 100002 / 3 = 33334 groups, so 133336.
    // The text must come in one piece, without the line breaks some encoders insert.
    EXPECT_EQ(long_text.size(), (100000 + 2) / 3 * 4);
    EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST_F(Codecs, ByteCopy) {
    const Bytes src = {1, 2, 3};
    // The count is the number of zero bytes put in front of the source, not a number of bytes to
    // copy.
    EXPECT_EQ(Eutil::byte_copy(src, 2), (Bytes{0, 0, 1, 2, 3}));
    EXPECT_EQ(Eutil::byte_copy(src, 0), src);
    EXPECT_EQ(Eutil::byte_copy({}, 3), Bytes(3, 0));
    EXPECT_THROW(Eutil::byte_copy(src, -1), std::out_of_range);
}

// A clock that moves by a fixed step on every read, so a call "takes" that long.
class SteppingClock final : public engine::Clock {
  public:
    explicit SteppingClock(int64_t step) : step_(step) {}
    // Moves the time before returning it, so two reads in a row differ by exactly one step.
    int64_t local_ms() const override { return now_ += step_; }

  private:
    int64_t step_;
    // Mutable because local_ms is const in the interface, yet each read has to advance the time.
    mutable int64_t now_ = 1706691907123;
};

TEST_F(Codecs, TimingRecords) {
    const Bytes p = payload(4000, true);
    const Bytes g = Eutil::compress(p);
    const struct {
        const char* name;
        int32_t log;
        int64_t step;
        bool written;
    } rows[] = {
        {"slow", 1, 11, true},
        {"10 ms is not slow", 1, 10, false},
        {"logging off", 0, 500, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        console_->lines.clear();
        // The slow row leaves a log file behind, and the rows after it check that none exists.
        std::remove(Eutil::logFile.c_str());
        E_ini::log = row.log;
        // With step 11 a call that reads the clock once at its start and once at its end measures
        // 11 ms. A further read in between would show as 22 and fail the text below. Only times
        // above 10 ms are recorded.
        engine::set_clock(std::make_shared<SteppingClock>(row.step));
        Eutil::compress(p);
        Eutil::decompress(g);
        engine::set_clock(clock_);
        if (!row.written) {
            EXPECT_TRUE(console_->lines.empty());
            EXPECT_FALSE(test::file_exists(Eutil::logFile));
            continue;
        }
        // Both records give the length of the result, not of the input: the compressed size for
        // compress, the plain size for decompress.
        const std::vector<std::string> want = {
            " compress耗时 11 b.length= " + std::to_string(g.size()),
            " decompress耗时 11 b.length= " + std::to_string(p.size()),
        };
        const auto lines = console_->texts(engine::LogKind::info);
        ASSERT_EQ(lines.size(), 2u);
        std::string file;
        for (size_t i = 0; i < 2; ++i) {
            // The first 22 characters are the stamp, which moves with the stepping clock, so only
            // the text after it is compared.
            EXPECT_EQ(lines[i].substr(22), want[i]);  // after the date stamp
            file += lines[i] + "\n";
        }
        // The log file must hold the same lines as the console, stamps included, each closed by a
        // newline.
        EXPECT_EQ(test::read_file(Eutil::logFile), file);
    }
}

}  // namespace
}  // namespace dlaunch
