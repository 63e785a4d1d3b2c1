/*
 * Table-driven checks of E_api's static helpers: file names from paths, bit masks and shifts at
 * the limits of int32_t, and the scrambling of an archive's first 64 bytes. The scrambling works
 * with a process-wide key, which the fixture sets before each test; the expected bytes come from a
 * separate XOR written here, so the code under test is not compared with itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/asset_archive.h"
#include "runtime/e_api.h"
#include "support/test_env.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

// As bit patterns, kMin is the top bit alone and kMax is the other 31 bits; taking kMin out of -1
// therefore leaves kMax.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(GetFileName, TakesTheLastPartWithoutTheQuery) {
    const struct {
        const char* path;
        const char* name;
    } rows[] = {
        {"a/b/c.png?v=3", "c.png"},
        {"a\\b\\c.png", "c.png"},
        {"name.txt", "name.txt"},
        {"a/b/", ""},
        {"http://h/p/x.dll?a=1?b=2", "x.dll?a=1"},  // only the last "?" on is dropped
        {"http://h/x?next=/y/z", "x"},              // a "/" in the query goes with it
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(E_api::getFileName(row.path), row.name);
    }
}

// bits_rem clears the mask only when the value has all of its bits, and an empty mask counts as
// contained. A shift count of -1 is 31 modulo 32, and 35 is 3, so 8 shifted right by 35 gives 1.
TEST(Bits, MasksAndShifts) {
    const struct {
        const char* op;
        int32_t (*f)(int32_t, int32_t);
        int32_t a, b, want;
    } rows[] = {
        {"rem", E_api::bits_rem, 6, 2, 4},
        {"rem", E_api::bits_rem, 6, 3, 6},  // bit 0 of 3 is missing in 6: nothing removed
        {"rem", E_api::bits_rem, -1, kMin, kMax},
        {"rem", E_api::bits_rem, 6, 0, 6},
        {"has", [](int32_t v, int32_t m) { return int32_t{E_api::bits_has(v, m)}; }, 6, 0, 1},
        {"has", [](int32_t v, int32_t m) { return int32_t{E_api::bits_has(v, m)}; }, 6, 6, 1},
        {"has", [](int32_t v, int32_t m) { return int32_t{E_api::bits_has(v, m)}; }, 6, 3, 0},
        {"left", E_api::bits_left, 1, 33, 2},  // counts are taken modulo 32
        {"left", E_api::bits_left, 1, 31, kMin},
        {"left", E_api::bits_left, 3, 31, kMin},  // bits past the top are dropped
        {"left", E_api::bits_left, -1, -1, kMin},
        {"right", E_api::bits_right, -8, 1, -4},  // the sign bit is copied
        {"right", E_api::bits_right, kMin, 31, -1},
        {"right", E_api::bits_right, 8, 32, 8},
        {"right", E_api::bits_right, 8, 35, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.op) + "(" + std::to_string(row.a) + ", " +
                     std::to_string(row.b) + ")");
        EXPECT_EQ(row.f(row.a, row.b), row.want);
    }
}

// Negative powers such as 0.5 truncate to 0. From 2^31 to 2^127 the float is finite but too large
// for int32_t and gives kMax; 2^128 overflows to infinity and gives kMin.
TEST(Bits, PowSaturatesLikeASinglePrecisionPower) {
    const struct {
        int32_t id, want;
    } rows[] = {
        {0, 1},     {1, 2},      {30, 1 << 30}, {-1, 0},      {kMin, 0},
        {31, kMax}, {127, kMax}, {128, kMin},   {1000, kMin}, {kMax, kMin},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(E_api::bits_pow(row.id), row.want);
    }
}

class AbMmTest : public test::TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        Eutil::setCD_key_g("k3yBytes", "0123456789abcdef");  // not the default: the global pair
    }
    // Steps of 7 modulo 256 do not repeat within 256 bytes, so in these samples a byte put in the
    // wrong place shows up.
    static Bytes sample(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
        return b;
    }
    // XOR undoes itself, so this both scrambles and restores. It works on a copy and needs n to be
    // no larger than the array.
    static Bytes scrambled_head(Bytes b, size_t n) {
        const std::string key = "k3yBytes";
        for (size_t i = 0; i < n; ++i) b[i] ^= static_cast<uint8_t>(key[i % key.size()]);
        return b;
    }
};

TEST_F(AbMmTest, ScramblesTheFirst64BytesAndRestoresOnTheSecondPass) {
    const Bytes orig = sample(100);
    Bytes b = orig;

    E_api::ab_mm(b);
    EXPECT_EQ(b, scrambled_head(orig, 64));  // byte 64 on unchanged
    E_api::ab_mm(b);
    EXPECT_EQ(b, orig);
}

TEST_F(AbMmTest, LoadsAScrambledArchiveAndLeavesTheBytesDescrambled) {
    const Bytes archive =
        engine::AssetArchive::write({{"notes", engine::AssetKind::text, {'h'}}}, 64);
    Bytes b = scrambled_head(archive, 64);

    // Descrambles b in place before loading, which is why b equals the plain archive afterwards.
    const auto loaded = E_api::ab_mm_load(b);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->asset_names(), std::vector<std::string>{"notes"});
    EXPECT_EQ(b, archive);

    // Scrambled with another key, the bytes are no archive once descrambled with ours.
    Bytes other = archive;
    const Bytes other_key = {'0', 't', 'h', 'e', 'r', 'K', 'e', 'y'};
    // Source and target are the same array. Descrambling with the fixture's key then leaves both
    // keys mixed into the first 64 bytes, and the load answers null instead of throwing.
    Eutil::mima(other, &other_key, other, 0, 64, 1);
    EXPECT_EQ(E_api::ab_mm_load(other), nullptr);

    // One byte short of the scrambled head: too few bytes throw, whereas bad content gives null.
    Bytes short_bytes(63);
    EXPECT_THROW(E_api::ab_mm_load(short_bytes), std::out_of_range);
}

TEST_F(AbMmTest, AShortArrayThrowsAfterChangingItsBytes) {
    const Bytes orig = sample(10);
    Bytes b = orig;

    // The bytes are changed one by one until the index runs past the end, so after the exception
    // the ten existing bytes are already scrambled. A caller that catches it must not take the
    // array as unchanged.
    EXPECT_THROW(E_api::ab_mm(b), std::out_of_range);
    EXPECT_EQ(b, scrambled_head(orig, 10));
}

}  // namespace
}  // namespace dlaunch
