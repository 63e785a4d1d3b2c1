// The signed release envelope read from literal texts: every malformed form refused with a
// reason, each field at its limits, the signature over exactly the four lines before it.
#include "util/release_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/signing.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

const std::string kSha(64, 'a');
// Base64 of 64 bytes takes 88 characters: 21 groups of 3 bytes give 84, the last byte 2 more and
// "==". The form is all that read judges: it takes no key, and leaves the signature itself to
// signed_by_one_of.
const std::string kSig = std::string(86, 'A') + "==";  // 64 zero bytes

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each field goes in as given, unchecked, and the defaults are well formed, so a row spells out
// the arguments only up to the one it breaks.
std::string envelope(const std::string& seq, const std::string& expires = "2030-01-02T03:04:05Z",
                     const std::string& sha = kSha, const std::string& sig = kSig) {
    return "dlaunch-release 1\nseq " + seq + "\nexpires " + expires + "\nsha256 " + sha + "\nsig " +
           sig + "\n";
}

TEST(ReleaseEnvelope, ReadsTheFieldsOfAWellFormedEnvelope) {
    struct Row {
        std::string text;
        uint64_t seq;
        // Seconds since 1970-01-01T00:00:00Z, in 64 bits because the year 9999 gives 253402300799,
        // far past 2^32. The 2024 row is one second before 1 March (1709251200), so it holds only
        // if the leap day is counted.
        int64_t expires;
    } const rows[] = {
        {envelope("1"), 1, 1893553445},
        {envelope("9007199254740991"), 9007199254740991, 1893553445},
        {envelope("42", "1970-01-01T00:00:00Z"), 42, 0},
        {envelope("7", "2024-02-29T23:59:59Z"), 7, 1709251199},
        {envelope("7", "9999-12-31T23:59:59Z"), 7, 253402300799},
        // The last line need not end in "\n".
        {envelope("3").substr(0, envelope("3").size() - 1), 3, 1893553445},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string why;
        const auto e = ReleaseEnvelope::read(bytes_of(row.text), why);
        ASSERT_TRUE(e) << why;
        EXPECT_EQ(e->seq, row.seq);
        EXPECT_EQ(e->expires, row.expires);
        EXPECT_EQ(e->sha256, kSha);
        EXPECT_EQ(e->signature, Bytes(64, 0));
        // Everything before the "sig " line, with the "\n" that ends the sha256 line: a signature
        // is over exact bytes, so a line end more or less would make it fail.
        EXPECT_EQ(e->signed_lines, row.text.substr(0, row.text.find("sig ")));
        // Turns the seconds back into text and compares with the input: "expires " is 8 characters
        // and the time after it 20.
        EXPECT_EQ(ReleaseEnvelope::utc_text(e->expires),
                  row.text.substr(row.text.find("expires ") + 8, 20));
    }
}

std::string crlf(std::string text) {
    // After the insert the "\n" sits at at + 1, so the search resumes at at + 2; a step of 1 would
    // find the same "\n" again and never end.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
        text.insert(at, "\r");
    return text;
}

// The reasons also fix the order of the checks: the oversized text has a sixth line yet is refused
// for its size, and the text that stops after "seq" is refused for its line count, not for that
// field.
TEST(ReleaseEnvelope, RefusesEveryMalformedForm) {
    const std::string good = envelope("5");
    struct Row {
        const char* name;
        std::string text;
        const char* why;
    } const rows[] = {
        {"empty", "", "five lines"},
        {"another version", "dlaunch-release 2" + good.substr(17), "first line"},
        {"a missing line", "dlaunch-release 1\nseq 5\nsha256 " + kSha + "\nsig " + kSig + "\n",
         "five lines"},
        {"an extra line", good + "more\n", "five lines"},
        {"a blank line after", good + "\n", "five lines"},
        {"lines out of order",
         "dlaunch-release 1\nexpires 2030-01-02T03:04:05Z\nseq 5\nsha256 " + kSha + "\nsig " +
             kSig + "\n",
         "seq"},
        {"CRLF line ends", crlf(good), "first line"},
        {"seq 0", envelope("0"), "seq"},
        {"seq with a leading zero", envelope("05"), "seq"},
        {"seq with a sign", envelope("+5"), "seq"},
        {"seq past 2^53 - 1", envelope("9007199254740992"), "seq passes"},
        {"seq of 17 digits", envelope("10000000000000000"), "seq"},
        {"seq not a number", envelope("five"), "seq"},
        {"seq empty", envelope(""), "seq"},
        {"no space after the name", "dlaunch-release 1\nseq\n", "five lines"},
        {"expires without Z", envelope("5", "2030-01-02T03:04:05"), "expires"},
        {"expires with an offset", envelope("5", "2030-01-02T03:04:05+01:00"), "expires"},
        {"expires on 30 February", envelope("5", "2030-02-30T00:00:00Z"), "expires"},
        {"expires on 29 February of 2100", envelope("5", "2100-02-29T00:00:00Z"), "expires"},
        {"expires at 24:00", envelope("5", "2030-01-02T24:00:00Z"), "expires"},
        {"expires before 1970", envelope("5", "1969-12-31T23:59:59Z"), "expires"},
        {"sha256 in upper case", envelope("5", "2030-01-02T03:04:05Z", std::string(64, 'A')),
         "sha256"},
        {"sha256 of 63 digits", envelope("5", "2030-01-02T03:04:05Z", std::string(63, 'a')),
         "sha256"},
        {"sig without padding", envelope("5", "2030-01-02T03:04:05Z", kSha, kSig.substr(0, 86)),
         "sig"},
        {"sig of 65 bytes", envelope("5", "2030-01-02T03:04:05Z", kSha, std::string(88, 'A')),
         "sig"},
        {"sig outside the alphabet",
         envelope("5", "2030-01-02T03:04:05Z", kSha, "*" + kSig.substr(1)), "sig"},
        {"sig with a space", envelope("5", "2030-01-02T03:04:05Z", kSha, " " + kSig.substr(1)),
         "sig"},
        {"longer than 4096 bytes", good + std::string(4096, 'x'), "4096"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_FALSE(ReleaseEnvelope::read(bytes_of(row.text), why));
        EXPECT_THAT(why, HasSubstr(row.why));
    }
}

TEST(ReleaseEnvelope, TheSignatureCoversExactlyTheFourLinesBeforeIt) {
    // Two separate key pairs: the refusal with other alone holds only because it differs from the
    // key that signs.
    const test::SigningKey key, other;
    const std::string manifest = "the manifest";
    const std::string text = key.envelope(bytes_of(manifest), 12);
    std::string why;
    const auto e = ReleaseEnvelope::read(bytes_of(text), why);
    ASSERT_TRUE(e) << why;
    EXPECT_EQ(e->sha256, Eutil::sha256_bytes(bytes_of(manifest)));
    // One fitting key is enough, wherever it stands in the list; here it is the second. An empty
    // list accepts nothing.
    EXPECT_TRUE(e->signed_by_one_of({other.public_key(), key.public_key()}));
    EXPECT_FALSE(e->signed_by_one_of({other.public_key()}));
    EXPECT_FALSE(e->signed_by_one_of({}));

    // The same signature over other lines: a seq changed by one digit.
    std::string changed = text;
    // The replacement has the same length and form, so read still accepts the text, and only the
    // signature check can tell the difference.
    changed.replace(changed.find("seq 12"), 6, "seq 13");
    const auto c = ReleaseEnvelope::read(bytes_of(changed), why);
    ASSERT_TRUE(c) << why;
    EXPECT_FALSE(c->signed_by_one_of({key.public_key()}));
}

}  // namespace
}  // namespace dlaunch
