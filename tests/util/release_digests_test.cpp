// The release's digest file read from literal texts against the manifest's entries: the rows
// taken in order, every fault (a malformed row, rows out of order or missing, a row for a name
// the manifest lacks, upper-case hex) refused naming its line, and what write gives reads back.
#include "util/release_digests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

const std::string kMd5A(32, 'a'), kMd5B(32, 'b');
const std::string kShaA(64, '1'), kShaB(64, '2');

// Views the string's own bytes without a copy, so the string must outlive the span. A temporary
// such as kRowA + kRowB lasts until the end of the full expression, long enough for the read call
// it is passed to.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Two entries, as a manifest lists them; the second's MD5 in upper case, as a manifest may
// write it.
const std::string kMd5BUpper(32, 'B');
// The order is part of the fixture: the first row of a file must be for meta.so and the second for
// game.so. The strings used here stand above the array because objects at namespace scope are
// initialised in the order a file defines them.
const ReleaseDigests::Entry kEntries[] = {{"meta.so", kMd5A, 120}, {"game.so", kMd5BUpper, 7}};

// The length is text, not a number, so that a test can write forms no integer prints as, such as
// "0120" or "+120".
std::string row(const std::string& name, const std::string& md5, const std::string& sha,
                const std::string& length) {
    return name + " " + md5 + " " + sha + " " + length + "\n";
}
const std::string kRowA = row("meta.so", kMd5A, kShaA, "120");
// Carries the MD5 in lower case where its entry has it in upper case: reading this row shows that
// the comparison with the manifest ignores case, though the row itself must be lower case.
const std::string kRowB = row("game.so", kMd5B, kShaB, "7");

TEST(ReleaseDigests, ReadsOneRowPerEntryInOrderAndWriteGivesTheSameText) {
    std::string why;
    const auto read = ReleaseDigests::read(bytes_of(kRowA + kRowB), kEntries, why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(*read, (std::vector<std::string>{kShaA, kShaB}));
    // The entries give the names, MD5s and lengths, the second argument the SHA-256s in the same
    // order. The second entry's upper-case MD5 has to come out in lower case for the text to equal
    // kRowB.
    EXPECT_EQ(ReleaseDigests::write(kEntries, *read), kRowA + kRowB);
    // A release without files has an empty file.
    const auto none = ReleaseDigests::read({}, {}, why);
    ASSERT_TRUE(none) << why;
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(ReleaseDigests::file_name(kShaA), "_sha256_" + kShaA);
}

// Where an input could be faulted in several ways, the expected text fixes which reason is given:
// with "\r\n" the "\r" stays in the last field, so the length is blamed, and an empty line counts
// as a line with too few fields.
TEST(ReleaseDigests, RefusesEveryFaultNamingItsLine) {
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } rows[] = {
        {"no rows", "", "line 1: no row for \"meta.so\""},
        {"a missing last row", kRowA, "line 2: no row for \"game.so\""},
        {"rows out of order", kRowB + kRowA,
         "line 1: a row for \"game.so\" where the manifest "
         "lists \"meta.so\" (out of order)"},
        {"a name the manifest lacks", kRowA + row("other.so", kMd5B, kShaB, "7"),
         "line 2: a row for \"other.so\" where the manifest lists \"game.so\", a name the "
         "manifest does not list"},
        {"a row past the last entry", kRowA + kRowB + kRowB,
         "line 3: a row for \"game.so\", which the manifest does not list"},
        {"upper-case sha256", kRowA + row("game.so", kMd5B, std::string(64, 'A'), "7"),
         "line 2: the sha256 is not 64 lower-case hex digits"},
        {"upper-case md5", row("meta.so", std::string(32, 'A'), kShaA, "120") + kRowB,
         "line 1: the md5 is not 32 lower-case hex digits"},
        {"a short sha256", row("meta.so", kMd5A, kShaA.substr(1), "120") + kRowB,
         "line 1: the sha256 is not 64"},
        {"another md5", row("meta.so", kMd5B, kShaA, "120") + kRowB,
         "line 1: the row of \"meta.so\" says md5 " + kMd5B},
        {"another length", kRowA + row("game.so", kMd5B, kShaB, "8"),
         "line 2: the row of \"game.so\" says md5 " + kMd5B + " length 8, the manifest md5 " +
             kMd5BUpper + " length 7"},
        {"a length with a leading zero", row("meta.so", kMd5A, kShaA, "0120") + kRowB,
         "line 1: the length is not a decimal number"},
        {"a signed length", row("meta.so", kMd5A, kShaA, "+120") + kRowB,
         "line 1: the length is not a decimal"},
        {"three fields", "meta.so " + kMd5A + " " + kShaA + "\n" + kRowB,
         "line 1: not the four fields"},
        {"five fields", "meta.so " + kMd5A + " " + kShaA + " 120 x\n" + kRowB,
         "line 1: not the four fields"},
        {"two spaces", "meta.so  " + kMd5A + " " + kShaA + " 120\n" + kRowB,
         "line 1: not the four fields"},
        {"an empty name", row("", kMd5A, kShaA, "120") + kRowB, "line 1: an empty name"},
        {"a \"\\r\\n\" line end", kRowA.substr(0, kRowA.size() - 1) + "\r\n" + kRowB,
         "line 1: the length is not a decimal"},
        {"no final line end", kRowA + kRowB.substr(0, kRowB.size() - 1),
         "line 2: no \"\\n\" at its end"},
        {"an empty line between", kRowA + "\n" + kRowB, "line 2: not the four fields"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh for each row, so a reason left by the row before cannot satisfy the check below.
        std::string why;
        EXPECT_FALSE(ReleaseDigests::read(bytes_of(r.text), kEntries, why));
        EXPECT_THAT(why, HasSubstr(r.why));
    }
}

}  // namespace
}  // namespace dlaunch
