// The track envelope read from literal texts: the fixed lines, the base rule, extension lines and
// keyed signature lines, every malformed form refused with a reason; the rollout bucket on the
// vectors other tools check against.
#include "util/track_envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/signing.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Two distinct digests in the form the reader accepts, 64 lower-case hex digits. The release line
// carries kA and the base line kB, so a reader that mixed up the two pointers would fail the
// comparisons below.
const std::string kA(64, 'a'), kB(64, 'b');
const std::string kSig = std::string(86, 'A') + "==";  // 64 zero bytes
const std::string kKey = std::string(43, 'A') + "=";   // 32 zero bytes

// Makes a view, not a copy: the string must stay alive and unchanged for as long as the span is
// used.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds the lines that a signature covers, in the fixed order the reader demands; callers append
// extension lines and then the sig lines. An empty `base` drops the base line altogether, which is
// valid only together with rollout 10000: head("10000", "") reads, head("2500", "") is refused.
std::string head(const std::string& rollout = "2500", const std::string& base = "base 6 " + kB) {
    return "dlaunch-release 2\ngame mygame\npf android\ntarget aarch64\ntrack production\nseq 41\n"
           "expires 2027-02-01T00:00:00Z\nrelease 7 " +
           kA + "\nrollout " + rollout + "\n" + (base.empty() ? "" : base + "\n");
}

// The limit of 4096 bytes is well above the texts in the tables, so a refusal there comes from the
// form and not from the length. The limit itself is tested by calling TrackEnvelope::read
// directly.
std::optional<TrackEnvelope> read(const std::string& text, std::string& why) {
    return TrackEnvelope::read(bytes_of(text), 4096, why);
}

TEST(TrackEnvelope, ReadsTheFieldsAndWritesTheSameLines) {
    struct Row {
        std::string text;
        uint32_t rollout;
        bool base;
        // Numbers of lines expected in each group. The fourth row has two extensions, digests and
        // x_1; the last row repeats one keyed line and expects 2, since the reader keeps repeated
        // keyed lines instead of merging or refusing them.
        size_t extensions, keyed;
    } const rows[] = {
        {head() + "sig " + kSig + "\n", 2500, true, 0, 0},
        {head("10000", "") + "sig " + kSig + "\n", 10000, false, 0, 0},
        {head("0") + "sig " + kSig + "\n", 0, true, 0, 0},
        {head() + "digests " + kA + "\nx_1 !~\nsig " + kSig + "\n", 2500, true, 2, 0},
        {head() + "sig " + kSig + "\nsig " + kKey + " " + kSig + "\nsig " + kKey + " " + kSig +
             "\n",
         2500, true, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string why;
        const auto e = read(row.text, why);
        // The checks after this dereference `e`, so a refused text has to end the test here, with
        // the reader's reason in the message.
        ASSERT_TRUE(e) << why;
        EXPECT_EQ(e->game, "mygame");
        EXPECT_EQ(e->pf, "android");
        EXPECT_EQ(e->target, "aarch64");
        EXPECT_EQ(e->track, "production");
        EXPECT_EQ(e->seq, 41u);
        // 2027-02-01T00:00:00Z in Unix seconds: 1798761600 for the start of 2027 plus 31 days of
        // 86400 seconds.
        EXPECT_EQ(e->expires, 1801440000);
        EXPECT_EQ(e->release, (TrackEnvelope::Pointer{7, kA}));
        EXPECT_EQ(e->rollout, row.rollout);
        EXPECT_EQ(e->base.has_value(), row.base);
        if (row.base) {
            EXPECT_EQ(*e->base, (TrackEnvelope::Pointer{6, kB}));
        }
        EXPECT_EQ(e->extensions.size(), row.extensions);
        EXPECT_EQ(e->keyed.size(), row.keyed);
        // The zero signature belongs to no key used here and is still read: read() checks the
        // form, and whether a signature counts is decided later by signed_by_one_of().
        EXPECT_EQ(e->signature, Bytes(64, 0));
        // The signed part runs from the first byte up to the first sig line, extension lines and
        // the last newline included. A signer and a verifier must agree on exactly these bytes.
        EXPECT_EQ(e->signed_lines, row.text.substr(0, row.text.find("sig ")));
        // Writing the envelope must give back the bytes that were read, extension lines in their
        // original order too; any difference in spacing or order would make an existing signature
        // fail.
        EXPECT_EQ(e->lines_to_sign(), e->signed_lines);
    }
    std::string why;
    const auto e = read(head() + "digests " + kA + "\nsig " + kSig + "\n", why);
    ASSERT_TRUE(e) << why;
    EXPECT_EQ(e->extension("digests"), kA);
    // Asking for an extension that the text lacks gives an empty result, not an error.
    EXPECT_FALSE(e->extension("base_digests"));
}

// Each row breaks one rule of an otherwise valid text and names a fragment of the reason expected.
// The fixed lines are read by position, so a missing or misplaced line is reported under the name
// of the line expected there: with target before pf, the reason names the pf line.
TEST(TrackEnvelope, RefusesEveryMalformedForm) {
    const std::string sig = "sig " + kSig + "\n";
    const std::string good = head() + sig;
    // Changes the first occurrence of `from` in a copy of the valid text. `from` must occur in it:
    // otherwise find() gives npos and replace() throws, so a row that no longer matches head()
    // can't pass unnoticed.
    auto swap = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Row {
        const char* name;
        std::string text;
        // A fragment of the reason, not the whole sentence. It has to be specific enough to tell
        // the intended rule from its neighbours: a base missing below 10000 gives "no base", a
        // base present at 10000 gives "rollout 10000".
        const char* why;
    } const rows[] = {
        {"empty", "", "end in"},
        {"no newline at the end", good.substr(0, good.size() - 1), "end in"},
        {"version 1", swap("dlaunch-release 2", "dlaunch-release 1"), "first line"},
        {"crlf", swap("dlaunch-release 2\n", "dlaunch-release 2\r\n"), "first line"},
        {"game with upper case", swap("game mygame", "game MyGame"), "game line"},
        {"game empty", swap("game mygame", "game "), "game line"},
        {"game too long", swap("game mygame", "game " + std::string(65, 'g')), "game line"},
        {"pf with a space", swap("pf android", "pf and roid"), "pf line"},
        {"target missing", swap("target aarch64\n", ""), "target line"},
        {"track starting with _", swap("track production", "track _beta"), "track line"},
        {"track too long", swap("track production", "track " + std::string(33, 't')), "track line"},
        {"lines out of order", swap("pf android\ntarget aarch64", "target aarch64\npf android"),
         "pf line"},
        {"seq 0", swap("seq 41", "seq 0"), "seq line"},
        {"seq empty", swap("seq 41", "seq "), "seq line"},
        {"seq leading zero", swap("seq 41", "seq 041"), "seq line"},
        {"seq signed", swap("seq 41", "seq +41"), "seq line"},
        {"seq too big", swap("seq 41", "seq 9007199254740992"), "seq line"},
        {"seq two spaces", swap("seq 41", "seq  41"), "seq line"},
        {"expires not a date", swap("2027-02-01T00:00:00Z", "2027-02-30T00:00:00Z"),
         "expires line"},
        {"release 0", swap("release 7", "release 0"), "release line"},
        {"release without digest", swap("release 7 " + kA, "release 7"), "release line"},
        {"release upper-case digest", swap("release 7 " + kA, "release 7 " + std::string(64, 'A')),
         "release line"},
        {"release short digest", swap("release 7 " + kA, "release 7 " + kA.substr(1)),
         "release line"},
        {"rollout above 10000", swap("rollout 2500", "rollout 10001"), "rollout line"},
        {"rollout leading zero", swap("rollout 2500", "rollout 02500"), "rollout line"},
        {"rollout as percent", swap("rollout 2500", "rollout 25.00"), "rollout line"},
        {"no base below 10000", head("2500", "") + sig, "no base"},
        {"base at 10000", head("10000") + sig, "rollout 10000"},
        {"base malformed", swap("base 6 " + kB, "base six " + kB), "base line"},
        {"extension repeated", head() + "k v\nk w\n" + sig, "twice"},
        {"extension of a fixed name", head() + "seq 42\n" + sig, "fixed key seq"},
        {"extension base repeated", head() + "base 6 " + kB + "\n" + sig, "fixed key base"},
        {"extension with a space in its value", head() + "k a b\n" + sig, "extension"},
        {"extension value too long", head() + "k " + std::string(257, 'v') + "\n" + sig,
         "extension"},
        {"extension without value", head() + "k\n" + sig, "extension"},
        {"extension key upper case", head() + "Key v\n" + sig, "extension"},
        {"extension key starting with a digit", head() + "1k v\n" + sig, "extension"},
        {"a blank line", head() + "\n" + sig, "extension"},
        {"digests in upper case", head() + "digests " + std::string(64, 'A') + "\n" + sig,
         "digests line is not 64 lower-case hex"},
        {"base_digests short", head() + "base_digests " + kB.substr(1) + "\n" + sig,
         "base_digests line is not 64"},
        {"base_digests without a base", head("10000", "") + "base_digests " + kB + "\n" + sig,
         "a base_digests line without a base line"},
        {"no sig", head(), "no sig"},
        {"sig not base64", head() + "sig " + std::string(88, '!') + "\n", "first sig"},
        {"sig short", head() + "sig " + kSig.substr(4) + "\n", "first sig"},
        {"sig keyed first", head() + "sig " + kKey + " " + kSig + "\n", "first sig"},
        {"text after the sig", good + "more\n", "not \"sig KEY"},
        {"keyed sig with a bad key", good + "sig " + kSig + " " + kSig + "\n", "not \"sig KEY"},
        {"keyed sig without signature", good + "sig " + kKey + "\n", "not \"sig KEY"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        EXPECT_FALSE(read(row.text, why));
        // Refusal alone would prove little, because a text can fail on an earlier line than the
        // one meant. The reason shows that the intended rule was reached.
        EXPECT_THAT(why, HasSubstr(row.why));
    }
    std::string why;
    // The text is 567 bytes: 269 of head, 205 of the pad line and 93 of the sig line. A limit of
    // 566 refuses it and a limit of 567 accepts it, so the limit is inclusive.
    const std::string padded = head() + "pad " + std::string(200, 'p') + "\n" + sig;
    EXPECT_FALSE(TrackEnvelope::read(bytes_of(padded), padded.size() - 1, why));
    EXPECT_THAT(why, HasSubstr("longer than"));
    EXPECT_TRUE(TrackEnvelope::read(bytes_of(padded), padded.size(), why)) << why;
    // The longest extension value allowed, 256 characters; the table above refuses 257.
    EXPECT_TRUE(read(head() + "k " + std::string(256, '~') + "\n" + sig, why)) << why;
}

// Reading and verifying are separate steps. All rows here are well formed and must be read; they
// differ in which key signed which bytes, and that alone decides the result of signed_by_one_of().
TEST(TrackEnvelope, ASignatureCountsByTheFirstLineOrAKeyedLineOfATrustedKey) {
    test::SigningKey key, other;
    TrackEnvelope e;
    e.game = "mygame";
    e.pf = "android";
    e.target = "aarch64";
    e.track = "beta";
    e.seq = 3;
    e.expires = 4102444800;
    e.release = {2, kA};
    // The envelope was filled in field by field and has no signed_lines yet, so the lines are
    // built from the fields here. The same string is then signed and written, which keeps the two
    // identical.
    const std::string lines = e.lines_to_sign();
    // Both signatures cover the same bytes, so the rows that use them differ by key and not by
    // content.
    const Bytes good = key.sign(bytes_of(lines)), stranger = other.sign(bytes_of(lines));
    const std::string keyed =
        "sig " + key.public_key_base64() + " " + Eutil::base64_bytes(good) + "\n";

    struct Row {
        const char* name;
        std::string text;
        bool trusted;
    } const rows[] = {
        {"by the key", TrackEnvelope::write(lines, good), true},
        {"by another key", TrackEnvelope::write(lines, stranger), false},
        {"keyed line of the key after another's first",
         TrackEnvelope::write(lines, stranger) + keyed, true},
        {"the key's keyed line over other bytes",
         TrackEnvelope::write(lines, stranger) + "sig " + key.public_key_base64() + " " +
             Eutil::base64_bytes(key.sign(bytes_of(lines + "x"))) + "\n",
         false},
        {"a keyed line naming the key with another's signature",
         TrackEnvelope::write(lines, stranger) + "sig " + key.public_key_base64() + " " +
             Eutil::base64_bytes(stranger) + "\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        const auto read_back = TrackEnvelope::read(bytes_of(row.text), 4096, why);
        ASSERT_TRUE(read_back) << why;
        // The key named in a keyed line is a claim to be checked: the signature beside it must
        // verify with that key over the signed lines. The last two rows name the right key but
        // carry its signature over other bytes, or another key's signature, and both fail.
        EXPECT_EQ(read_back->signed_by_one_of({key.public_key()}), row.trusted);
    }
    std::string why;
    const std::string text = TrackEnvelope::write(lines, good);
    std::string changed = text;
    // The replacement has the same length and is a valid seq, so the text still reads. What fails
    // is the signature, made over "seq 3".
    changed.replace(changed.find("seq 3"), 5, "seq 4");
    const auto tampered = TrackEnvelope::read(bytes_of(changed), 4096, why);
    ASSERT_TRUE(tampered) << why;
    EXPECT_FALSE(tampered->signed_by_one_of({key.public_key()}));
}

TEST(TrackEnvelope, ADeviceTakesTheCandidateBelowTheRolloutAndTheBaseFromIt) {
    TrackEnvelope e;
    e.release = {7, kA};
    e.base = TrackEnvelope::Pointer{6, kB};
    e.rollout = 2500;
    EXPECT_EQ(e.chosen(0).release, 7u);
    // The comparison is strict: rollout 2500 covers buckets 0 to 2499, and bucket 2500 is the
    // first to get the base.
    EXPECT_EQ(e.chosen(2499).release, 7u);
    EXPECT_EQ(e.chosen(2500).release, 6u);
    e.rollout = 0;
    // At rollout 0 even the lowest bucket stays on the base.
    EXPECT_EQ(e.chosen(0).release, 6u);
    e.rollout = 10000;
    // At 10000 the base is absent, as the format demands, so chosen() must answer bucket 9999 from
    // the release without touching the base.
    e.base.reset();
    EXPECT_EQ(e.chosen(9999).release, 7u);
}

// The expected buckets are literals, not values computed here, so a change to the bucket function
// shows up as a failure even if it is consistent with itself. Other tools must reach the same
// numbers for the same install id and candidate digest.
TEST(RolloutBucket, MatchesTheVectorsOtherToolsCheck) {
    struct Row {
        std::string install_id, candidate;
        uint32_t bucket;
    } const rows[] = {
        {"00000000000000000000000000000000", std::string(64, 'a'), 6086},
        {"0123456789abcdef0123456789abcdef",
         "0679b847bb6954d65f01613e85f24c9b642eae5cb2ef1b8f59e88833d1654997", 4873},
        {"ffffffffffffffffffffffffffffffff", std::string(64, '0'), 1588},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.install_id);
        EXPECT_EQ(rollout_bucket(row.install_id, row.candidate), row.bucket);
    }
}

TEST(TrackEnvelope, NamesOfTracksAndGames) {
    // The last name has 32 characters, the longest track allowed; the refused list below holds the
    // same alphabet with 33. A digit may come first, while '-' and '_' are accepted only after the
    // first character.
    for (const char* ok : {"production", "beta", "a", "0-rc_1", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(TrackEnvelope::valid_track(ok)) << ok;
    for (const char* bad : {"", "-beta", "_beta", "Beta", "be.ta", "be/ta", "..",
                            "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(TrackEnvelope::valid_track(bad)) << bad;
    // Games follow a looser rule than tracks: a dot is allowed, even as the whole name, whereas a
    // track with a dot is refused. Upper case, spaces and slashes are refused here too.
    for (const char* ok : {"mygame", "mygame-staging", "my.game_2", "."})
        EXPECT_TRUE(TrackEnvelope::valid_game(ok)) << ok;
    for (const char* bad : {"", "My", "my game", "my/game"})
        EXPECT_FALSE(TrackEnvelope::valid_game(bad)) << bad;
}

}  // namespace
}  // namespace dlaunch
