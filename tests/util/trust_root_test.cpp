// The root of trust read from literal texts (every malformed form refused with a reason), and
// the chain rule on real signatures: a version follows only its predecessor, signed by the
// predecessor's root-threshold of its keys and its own.
#include "util/trust_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/signing.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Distinct fake keys and a fake signature: the reader checks forms, not signatures.
std::string key(char c) {
    // 43 characters and one pad encode 32 bytes. The final 'A' keeps the two unused bits zero,
    // which canonical base64 requires, so `c` can be any base64 letter and different letters give
    // different keys.
    return std::string(42, c) + "A=";
}
// Has the size of a signature, 64 bytes, and is never verified: the tests that check signatures
// make theirs with real keys.
const std::string kSig = std::string(86, 'A') + "==";

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Takes no limit, unlike the track envelope's reader: TrustRoot::read has its own, tested by the
// row over 16 KiB.
std::optional<TrustRoot> read(const std::string& text, std::string& why) {
    return TrustRoot::read(bytes_of(text), why);
}

const std::string kHead = "dlaunch-root 1\nversion 2\nexpires 2028-01-01T00:00:00Z\n";
const std::string kRoles = "root-threshold 2\nroot-key " + key('B') + "\nroot-key " + key('C') +
                           "\nroot-key " + key('D') + "\nrelease-threshold 1\nrelease-key " +
                           key('E') + "\nhalt-key " + key('F') + "\n";
const std::string kSigs = "sig " + key('B') + " " + kSig + "\nsig " + key('C') + " " + kSig + "\n";

TEST(TrustRoot, ReadsTheRolesAndWritesTheSameLines) {
    std::string why;
    const auto r = read(kHead + kRoles + kSigs, why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->version, 2u);
    // 2028-01-01T00:00:00Z in Unix seconds, 365 days of 86400 seconds after 1798761600, the start
    // of 2027.
    EXPECT_EQ(r->expires, 1830297600);
    EXPECT_EQ(r->root_threshold, 2u);
    EXPECT_EQ(r->root_keys.size(), 3u);
    EXPECT_EQ(r->release_threshold, 1u);
    EXPECT_EQ(r->release_keys.size(), 1u);
    EXPECT_EQ(r->halt_keys.size(), 1u);
    // Two well-formed sig lines are enough to be read, though their signatures are fake; counting
    // the valid ones is left to self_check() and follows().
    EXPECT_EQ(r->signatures.size(), 2u);
    // The signed part ends before the first sig line, so signatures can be added without changing
    // the bytes that the others cover.
    EXPECT_EQ(r->signed_lines, kHead + kRoles);
    EXPECT_EQ(r->lines_to_sign(), r->signed_lines);
    // Writing what was read must reproduce the text byte for byte, with the signatures in their
    // original order.
    EXPECT_EQ(TrustRoot::write(r->signed_lines, r->signatures), kHead + kRoles + kSigs);

    // No halt key at all is a root too.
    const std::string no_halt = kRoles.substr(0, kRoles.find("halt-key"));
    // The halt-key line is the last of kRoles, so cutting there leaves the other roles whole.
    ASSERT_TRUE(read(kHead + no_halt + kSigs, why)) << why;
}

TEST(TrustRoot, RefusesEveryMalformedFormNamingIt) {
    // Release-key lines for both sides of the limit of 16 keys in a role. The keys differ in their
    // first byte, so the seventeenth is refused for the count and not as a repeated key.
    std::string sixteen, seventeen;
    for (uint8_t i = 0; i < 17; ++i) {
        Bytes k(32, 7);
        k[0] = i;
        (i < 16 ? sixteen : seventeen) += "release-key " + Eutil::base64_bytes(k) + "\n";
    }
    // Until here `seventeen` holds just the last key's line; now the first sixteen are put in
    // front of it.
    seventeen = sixteen + seventeen;
    auto roles = [](const std::string& root_t, const std::string& release_t,
                    const std::string& release_keys) {
        return "root-threshold " + root_t + "\nroot-key " + key('B') + "\nroot-key " + key('C') +
               "\nrelease-threshold " + release_t + "\n" + release_keys;
    };
    const std::string one_release = "release-key " + key('E') + "\n";
    const struct {
        const char* name;
        std::string text;
        // A null `why` marks a text that must be accepted. It is used for sixteen release keys
        // with threshold 16, where both the count and the threshold are at their highest allowed
        // value.
        const char* why;
    } rows[] = {
        {"empty", "", "does not end in"},
        {"no final newline",
         (kHead + kRoles + kSigs).substr(0, (kHead + kRoles + kSigs).size() - 1),
         "does not end in"},
        {"another magic", "dlaunch-root 2\n" + kHead.substr(15) + kRoles + kSigs, "first line"},
        {"version 0", "dlaunch-root 1\nversion 0\nexpires 2028-01-01T00:00:00Z\n" + kRoles + kSigs,
         "version line"},
        {"version with a leading zero",
         "dlaunch-root 1\nversion 02\nexpires 2028-01-01T00:00:00Z\n" + kRoles + kSigs,
         "version line"},
        {"version above 2^53 - 1",
         "dlaunch-root 1\nversion 9007199254740992\nexpires 2028-01-01T00:00:00Z\n" + kRoles +
             kSigs,
         "version line"},
        {"two spaces",
         "dlaunch-root 1\nversion  2\nexpires 2028-01-01T00:00:00Z\n" + kRoles + kSigs,
         "version line"},
        {"a date that does not exist",
         "dlaunch-root 1\nversion 2\nexpires 2027-02-30T00:00:00Z\n" + kRoles + kSigs,
         "expires line"},
        {"root threshold 0", kHead + roles("0", "1", one_release) + kSigs, "root-threshold line"},
        {"root threshold above the keys", kHead + roles("3", "1", one_release) + kSigs,
         "root-threshold 3 is above its 2 root keys"},
        {"release threshold above the keys", kHead + roles("1", "2", one_release) + kSigs,
         "release-threshold 2 is above its 1 release keys"},
        {"no release key", kHead + roles("1", "1", "") + kSigs, "no release-key line"},
        {"no root key", kHead + "root-threshold 1\nrelease-threshold 1\n" + one_release + kSigs,
         "no root-key line"},
        {"sixteen release keys", kHead + roles("1", "16", sixteen) + kSigs, nullptr},
        {"seventeen release keys", kHead + roles("1", "1", seventeen) + kSigs,
         "more than 16 release-key lines"},
        {"a key repeated in its role", kHead + roles("1", "1", one_release + one_release) + kSigs,
         "line 9 names a key already"},
        {"a release key that is a root key",
         kHead + roles("1", "1", "release-key " + key('C') + "\n") + kSigs,
         "line 8 names a key already"},
        {"a halt key that is a release key",
         kHead + roles("1", "1", one_release + "halt-key " + key('E') + "\n") + kSigs,
         "line 9 names a key already"},
        {"a key of 31 bytes",
         kHead + roles("1", "1", "release-key " + Eutil::base64_bytes(Bytes(31, 1)) + "\n") + kSigs,
         "line 8 is not \"release-key KEY\""},
        {"a key not in canonical base64",
         kHead + roles("1", "1", "release-key " + std::string(43, 'A') + "B\n") + kSigs,
         "line 8 is not"},
        {"roles out of order",
         kHead + "release-threshold 1\n" + one_release + "root-threshold 1\nroot-key " + key('B') +
             "\n" + kSigs,
         "root-threshold line"},
        {"a halt key before the release keys",
         kHead + "root-threshold 1\nroot-key " + key('B') + "\nrelease-threshold 1\nhalt-key " +
             key('F') + "\n" + one_release + kSigs,
         "no release-key line"},
        {"no sig line", kHead + kRoles, "no sig line"},
        {"an unknown line", kHead + kRoles + "comment hi\n" + kSigs, "line 11 is not \"sig KEY"},
        {"an unkeyed sig line", kHead + kRoles + "sig " + kSig + "\n", "line 11 is not \"sig KEY"},
        {"a key signing twice", kHead + kRoles + kSigs + "sig " + key('B') + " " + kSig + "\n",
         "line 13 repeats a signing key"},
        {"a line after the signatures", kHead + kRoles + kSigs + "halt-key " + key('G') + "\n",
         "line 13 is not \"sig KEY"},
        {"CRLF line ends", "dlaunch-root 1\r\nversion 2\n", "first line"},
        {"over 16 KiB", kHead + kRoles + kSigs + std::string(16384, 'x') + "\n", "longer than"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        const auto r = read(row.text, why);
        // The accepted row has to leave the loop body here, because the checks below expect a
        // refusal and build a matcher from `why`.
        if (!row.why) {
            EXPECT_TRUE(r) << why;
            continue;
        }
        EXPECT_FALSE(r);
        // Checks the reason, and in many rows the line number, so that a text refused for some
        // other fault doesn't pass as the case it is named for.
        EXPECT_THAT(why, HasSubstr(row.why));
    }
}

// Real keys: a root made of them and signed by some.
struct Keys {
    // Held by pointer so that a key keeps its address when the vector grows. The tests pass around
    // raw pointers to these keys, which stay valid as long as the Keys object lives.
    std::vector<std::unique_ptr<test::SigningKey>> k;
    explicit Keys(size_t n) {
        for (size_t i = 0; i < n; ++i) k.push_back(std::make_unique<test::SigningKey>());
    }
    Bytes pub(size_t i) const { return k[i]->public_key(); }
};

// An unsigned root: signatures and signed_lines are left empty. signed_by() turns it into a signed
// one, while narrows() is tested on it directly.
TrustRoot make(uint64_t version, uint32_t root_threshold, std::vector<Bytes> root_keys,
               std::vector<Bytes> release_keys, uint32_t release_threshold = 1,
               std::vector<Bytes> halt_keys = {}) {
    TrustRoot r;
    r.version = version;
    // 2100-01-01T00:00:00Z, the same for each root made here, so expiry plays no part in the
    // results.
    r.expires = 4102444800;
    r.root_threshold = root_threshold;
    r.root_keys = std::move(root_keys);
    r.release_keys = std::move(release_keys);
    r.release_threshold = release_threshold;
    r.halt_keys = std::move(halt_keys);
    return r;
}

// `r` signed by `signers`, read back as a device reads it.
using Signers = std::vector<const test::SigningKey*>;

// Signs the lines of `r` with each signer and passes the text through the reader. Nothing here
// asks whether the signers are enough or belong to the root, so the tests can build roots with too
// few or foreign signatures. A signer must not be listed twice, since the reader refuses a
// repeated signing key.
TrustRoot signed_by(const TrustRoot& r, const Signers& signers) {
    const std::string lines = r.lines_to_sign();
    std::vector<TrustRoot::Signature> sigs;
    for (const test::SigningKey* s : signers)
        sigs.push_back({s->public_key(), s->sign(bytes_of(lines))});
    std::string why;
    const auto back = TrustRoot::read(bytes_of(TrustRoot::write(lines, sigs)), why);
    EXPECT_TRUE(back) << why;
    // A function that returns a value can't use ASSERT_TRUE. An empty root is returned instead, so
    // the caller's checks run on after the failure recorded above.
    return back.value_or(TrustRoot());
}

TEST(TrustRoot, AChainAcceptsEachVersionSignedByTheOldKeysAndItsOwn) {
    // Root keys 0 1 2 (threshold 2); root 2 replaces 2 by 3, root 3 replaces 0 by 4.
    const Keys root(5), release(2);
    auto k = [&](size_t i) -> const test::SigningKey* { return root.k[i].get(); };
    const TrustRoot r1 = signed_by(
        make(1, 2, {root.pub(0), root.pub(1), root.pub(2)}, {release.pub(0)}), {k(0), k(1)});
    // Keys 0 and 1 stay from root 1, which lets two old keys approve the change and meets the old
    // threshold of 2.
    const TrustRoot v2 = make(2, 2, {root.pub(0), root.pub(1), root.pub(3)}, {release.pub(1)});
    const TrustRoot v3 = make(3, 2, {root.pub(1), root.pub(3), root.pub(4)}, {release.pub(1)});
    EXPECT_EQ(r1.self_check(), std::nullopt);
    // signed_by() signs the lines of r1 afresh, so the content is unchanged and the single
    // signature is the sole reason for the complaint.
    EXPECT_THAT(
        signed_by(r1, Signers{k(0)}).self_check().value_or(""),
        HasSubstr("root 1 has 1 valid signatures of its root keys, its root-threshold is 2"));
    // A signature of a foreign key is an error in itself, not merely one that goes uncounted.
    EXPECT_THAT(signed_by(r1, Signers{k(0), k(3)}).self_check().value_or(""),
                HasSubstr("not one of its root keys"));

    // Signers 0, 1 and 3 give two signatures of root 1's keys and three of root 2's own. For r3,
    // signers 1, 3 and 4 give two of root 2's keys and three of its own. Both thresholds are
    // counted separately, and one signature may count for both.
    const TrustRoot r2 = signed_by(v2, Signers{k(0), k(1), k(3)});
    const TrustRoot r3 = signed_by(v3, Signers{k(1), k(3), k(4)});
    EXPECT_EQ(TrustRoot::follows(r1, r2), std::nullopt);
    EXPECT_EQ(TrustRoot::follows(r2, r3), std::nullopt);

    const struct {
        const char* name;
        // A reference to r1, r2 or r3, which outlive the table; `next` is held by value because
        // most rows build it in place. In the first row signers 3 and 1 satisfy root 2 but give
        // root 1 one signature. In the second, 0 and 2 satisfy root 1 but give root 2 one.
        const TrustRoot& prev;
        TrustRoot next;
        const char* why;
    } refused[] = {
        {"only by its new keys", r1, signed_by(v2, Signers{k(3), k(1)}),
         "1 valid signatures of root 1's keys, whose root-threshold is 2"},
        {"only by the old keys", r1, signed_by(v2, Signers{k(0), k(2)}),
         "1 valid signatures of its own root keys"},
        {"a skipped version", r1, r3, "root 3 does not follow root 1"},
        {"the same version again", r2, r2, "root 2 does not follow root 2"},
        {"a lower version", r3, r2, "root 2 does not follow root 3"},
        {"a stranger's signature too", r1,
         signed_by(v2, Signers{k(0), k(1), k(3), release.k[0].get()}), "a root key of neither"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // An accepted root gives nullopt, which becomes "followed". None of the expected fragments
        // occurs in that word, so a wrong acceptance fails the check.
        EXPECT_THAT(TrustRoot::follows(row.prev, row.next).value_or("followed"),
                    HasSubstr(row.why));
    }

    // A signature over other bytes: the lines changed after signing.
    TrustRoot changed = r2;
    // Swaps the release key in the signed lines but keeps r2's signatures. Version and root keys
    // still fit root 1, so the refusal must come from verifying the signatures over signed_lines.
    changed.signed_lines =
        make(2, 2, {root.pub(0), root.pub(1), root.pub(3)}, {release.pub(0)}).lines_to_sign();
    EXPECT_THAT(TrustRoot::follows(r1, changed).value_or(""), HasSubstr("valid signatures"));
}

// The roots here are compared unsigned: narrows() looks at the roles, and the chain rule is tested
// above.
TEST(TrustRoot, NarrowsWhenAReleaseOrHaltKeyGoesOrTheReleaseThresholdRises) {
    const Keys k(6);
    const std::vector<Bytes> root = {k.pub(0)}, halt = {k.pub(3)};
    // Keys 1 and 2 must both sign a release here. The rows change one thing at a time, except the
    // last: adding key 4 alone doesn't narrow, but raising the threshold from 2 to 3 does, because
    // signatures of keys 1 and 2 no longer suffice.
    const TrustRoot before = make(1, 1, root, {k.pub(1), k.pub(2)}, 2, halt);
    const struct {
        const char* name;
        TrustRoot after;
        bool narrows;
    } rows[] = {
        {"the same keys", before, false},
        {"a release key added", make(2, 1, root, {k.pub(1), k.pub(2), k.pub(4)}, 2, halt), false},
        {"a halt key added", make(2, 1, root, {k.pub(1), k.pub(2)}, 2, {k.pub(3), k.pub(4)}),
         false},
        {"the root key replaced", make(2, 1, {k.pub(5)}, {k.pub(1), k.pub(2)}, 2, halt), false},
        {"the threshold lowered", make(2, 1, root, {k.pub(1), k.pub(2)}, 1, halt), false},
        {"a release key replaced", make(2, 1, root, {k.pub(1), k.pub(4)}, 2, halt), true},
        {"the halt key dropped", make(2, 1, root, {k.pub(1), k.pub(2)}, 2, {}), true},
        {"a key added and the threshold raised",
         make(2, 1, root, {k.pub(1), k.pub(2), k.pub(4)}, 3, halt), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The order of the arguments matters: dropping a key narrows, while the same step the
        // other way round is an added key and doesn't.
        EXPECT_EQ(TrustRoot::narrows(before, row.after), row.narrows);
    }
}

}  // namespace
}  // namespace dlaunch
