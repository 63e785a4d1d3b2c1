// A root of trust on the device: k of n release signatures, halt envelopes that may only narrow
// the release-signed envelope they name, an expired root refusing everything, stored envelopes
// checked again when a root narrows, and the chain of roots kept in the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_env.h"
#include "boot/optional_update.h"
#include "boot/release_book.h"
#include "boot/release_gate.h"
#include "boot/trust_store.h"
#include "engine/elf_image.h"
#include "engine/key_value_store.h"
#include "support/signing.h"
#include "util/envelope_lines.h"
#include "util/track_envelope.h"
#include "util/trust_root.h"

namespace dlaunch {
namespace {

using ::testing::HasSubstr;

// Passed to the gate as the current time, so expiries are worked out from this fixed value and not
// from the clock.
constexpr int64_t kNow = 1800000000;  // 2027-01-15
// A day. An expired root still admits envelopes while kNow minus its expiry is below this; at
// exactly 86400 seconds it refuses them.
constexpr int64_t kGrace = 86400;
using Signers = std::vector<const test::SigningKey*>;

// Fixture for gate tests: envelope() builds a valid staged envelope, signed_by() turns it into
// signed text, trust() says whose signatures count, and check() puts the three together at a fixed
// time. A test changes one of these inputs and leaves the others valid, so a refusal can be traced
// to that change.
class TrustGate : public test::BootEnv {
  protected:
    void SetUp() override {
        BootEnv::SetUp();
        E_ini::_init();
        std::filesystem::create_directories(path("base"));
        // The gate's record_track() and stored_track() take no store argument; the tests read what
        // they wrote back through shared(). A store set for each test keeps recorded envelopes,
        // seqs and roots from reaching the next one.
        engine::KeyValueStore::set_shared(std::make_shared<engine::KeyValueStore>(
            path("base/") + std::string(engine::KeyValueStore::default_file)));
    }
    void TearDown() override {
        // The chosen track outlives the test object, so the choice is taken back here.
        ReleaseBook::use_track("");
        engine::KeyValueStore::set_shared(nullptr);
        BootEnv::TearDown();
    }
    // Sixty-four times one hex digit has the shape of a SHA-256 in hex, so releases can be told
    // apart by a letter.
    static std::string digest(char c) { return std::string(64, c); }
    // Rollout counts hundredths of a percent: the default 5000 is half the devices, 100 is 1%.
    // envelope(4) therefore offers release 3 (digest c) to half of them over base release 2
    // (digest b).
    static TrackEnvelope envelope(uint64_t seq, uint32_t rollout = 5000) {
        TrackEnvelope e;
        e.game = "mygame";
        e.pf = E_ini::pf;
        e.target = engine::host_elf_target().name;
        e.track = "production";
        e.seq = seq;
        e.expires = kNow + 7 * 86400;
        e.release = {3, digest('c')};
        e.rollout = rollout;
        // The base goes with a partial rollout. A halt at rollout 0 still carries one, while
        // full_rollout leaves it unset.
        if (rollout < TrackEnvelope::full_rollout) e.base = TrackEnvelope::Pointer{2, digest('b')};
        return e;
    }
    // The first signer on the plain sig line, the others on keyed ones.
    static std::string signed_by(const TrackEnvelope& e, const Signers& signers) {
        // Each signer signs these same lines and no signature covers another, so adding sig lines
        // leaves the earlier ones valid. The list must hold at least one signer, as signers[0] is
        // read unconditionally.
        const std::string lines = e.lines_to_sign();
        std::string text = TrackEnvelope::write(lines, signers[0]->sign(test::bytes_of(lines)));
        for (size_t i = 1; i < signers.size(); ++i)
            text += "sig " + signers[i]->public_key_base64() + " " +
                    Eutil::base64_bytes(signers[i]->sign(test::bytes_of(lines))) + "\n";
        return text;
    }
    // In order: the release keys, how many of them must sign, the halt keys, the root's version
    // (quoted in refusals as "root 1") and its expiry, a year after kNow.
    release_gate::Trust trust(size_t threshold = 1) const {
        return {{a_.public_key(), b_.public_key(), c_.public_key()},
                threshold,
                {halt_.public_key()},
                1,
                kNow + 365 * 86400};
    }
    // The same game, platform, target and track as envelope() writes, so no refusal here comes
    // from an envelope meant for another device.
    static release_gate::Device device() {
        return {"mygame", E_ini::pf, engine::host_elf_target().name, "production"};
    }
    // `narrowed` is the text of the envelope that a halt claims to narrow; nullopt stands for a
    // device that has none to offer.
    static release_gate::TrackCheck check(const release_gate::Trust& t, const std::string& text,
                                          std::optional<std::string> narrowed = std::nullopt,
                                          int64_t now = kNow) {
        const Bytes b = test::bytes_of(text);
        return release_gate::check_track_under(t, b, 4096, device(), now, kGrace, narrowed);
    }

    // trust() lists a_, b_ and c_ as release keys and halt_ as the halt key; stranger_ is in
    // neither list.
    test::SigningKey a_, b_, c_, halt_, stranger_;
};

// Signatures are counted by distinct release key: a_ twice counts as one of two. A stranger's or
// the halt key's signature adds nothing but does not spoil the envelope either, so stranger_, b_
// and c_ together still reach two.
TEST_F(TrustGate, AnEnvelopeNeedsTheThresholdOfDistinctReleaseKeys) {
    const TrackEnvelope e = envelope(4);
    const struct {
        const char* name;
        Signers signers;
        bool admitted;
    } rows[] = {
        {"one key", {&a_}, false},
        {"one key twice", {&a_, &a_}, false},
        {"one key and a stranger", {&stranger_, &a_}, false},
        {"the halt key and a key", {&halt_, &a_}, false},
        {"two keys", {&a_, &b_}, true},
        {"two keyed lines under a stranger's plain one", {&stranger_, &b_, &c_}, true},
        {"all three", {&c_, &b_, &a_}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = check(trust(2), signed_by(e, row.signers));
        EXPECT_EQ(c.envelope.has_value(), row.admitted);
        if (!row.admitted) {
            ASSERT_TRUE(c.refusal);
            EXPECT_EQ(c.refusal->check, "signature");
            EXPECT_THAT(c.refusal->detail, HasSubstr("of the 2 release-key signatures root 1"));
        }
    }
}

TEST_F(TrustGate, AHaltKeyOnlyNarrowsTheReleaseSignedEnvelopeItNames) {
    const std::string narrowed = signed_by(envelope(4), {&a_});
    // Builds a halt at seq 5 and rollout 0 over the envelope at seq 4. It is signed after
    // `change`, so its signature stays good and the rows are refused by the narrowing rules. The
    // hash in "narrows" is taken over the whole text, sig lines included: the same envelope signed
    // by b_ is already a different one.
    auto halt = [&](const std::function<void(TrackEnvelope&)>& change,
                    const std::string& of = std::string()) {
        TrackEnvelope h = envelope(5, 0);
        h.extensions.emplace_back("narrows", envelope_lines::sha256_of(of.empty() ? narrowed : of));
        change(h);
        return signed_by(h, {&halt_});
    };
    const auto same = [](TrackEnvelope&) {};
    // Has the seq a halt at 5 expects, but only the halt key signed it. Halts cannot be chained:
    // what a halt narrows must itself be release-signed.
    TrackEnvelope halted_before = envelope(4, 0);
    halted_before.extensions.emplace_back("narrows", digest('d'));
    const std::string halt_of_halt = signed_by(halted_before, {&halt_});
    // The limits against seq 4 and rollout 5000: seq must be exactly 5, rollout strictly below
    // 5000, and expiry no later, even by one second. The promote row also drops the base yet is
    // refused for its rollout, so that comparison is reported before the one for changed lines.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> narrowed;
        const char* why;  // null: admitted
    } rows[] = {
        {"a halt to rollout 0", halt(same), narrowed, nullptr},
        {"a narrowing to 1%", halt([](TrackEnvelope& h) { h.rollout = 100; }), narrowed, nullptr},
        {"an earlier expiry", halt([](TrackEnvelope& h) { h.expires -= 3600; }), narrowed, nullptr},
        {"a widening", halt([](TrackEnvelope& h) { h.rollout = 7000; }), narrowed,
         "its rollout 7000 is not below the narrowed envelope's 5000"},
        {"the same rollout", halt([](TrackEnvelope& h) { h.rollout = 5000; }), narrowed,
         "is not below"},
        {"everyone on the candidate (a promote)", halt([](TrackEnvelope& h) {
             h.rollout = 10000;
             h.base.reset();
         }),
         narrowed, "is not below"},
        {"another candidate", halt([](TrackEnvelope& h) {
             h.release = {4, digest('e')};
         }),
         narrowed, "changes a line other than"},
        {"another base", halt([](TrackEnvelope& h) {
             h.base = {{1, digest('a')}};
         }),
         narrowed, "changes a line other than"},
        {"an extension added", halt([](TrackEnvelope& h) { h.extensions.emplace_back("x", "1"); }),
         narrowed, "changes a line other than"},
        {"seq two above", halt([](TrackEnvelope& h) { h.seq = 6; }), narrowed,
         "its seq is not one above the narrowed envelope's 4"},
        {"a huge seq", halt([](TrackEnvelope& h) { h.seq = TrackEnvelope::max_number; }), narrowed,
         "not one above"},
        {"a later expiry", halt([](TrackEnvelope& h) { h.expires += 1; }), narrowed,
         "expires after the narrowed envelope"},
        {"no envelope to narrow", halt(same), std::nullopt, "which is not here"},
        {"other bytes than it names", halt(same), signed_by(envelope(4), {&b_}),
         "not the one found"},
        {"a narrowed envelope of a stranger", halt(same, signed_by(envelope(4), {&stranger_})),
         signed_by(envelope(4), {&stranger_}), "narrows an envelope refused by its signature"},
        {"a halt of a halt", halt(same, halt_of_halt), halt_of_halt,
         "narrows an envelope refused by its narrows check"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = check(trust(), row.text, row.narrowed);
        EXPECT_EQ(c.envelope.has_value(), row.why == nullptr)
            << (c.refusal ? c.refusal->detail : "");
        if (row.why) {
            ASSERT_TRUE(c.refusal);
            EXPECT_EQ(c.refusal->check, "narrows");
            EXPECT_THAT(c.refusal->detail, HasSubstr(row.why));
        }
    }
    // A halt key's envelope that names nothing it narrows is no envelope at all; a release key's
    // with a narrows line is a release-signed one.
    const std::string bare = signed_by(envelope(5, 0), {&halt_});
    // The envelope it could narrow is supplied, yet the refusal is for the signature: without a
    // narrows line a halt key counts for nothing.
    EXPECT_EQ(check(trust(), bare, narrowed).refusal.value_or(release_gate::Refusal{}).check,
              "signature");
    // No narrowed envelope is passed and digest f matches none, yet this is admitted: a release
    // key's signature suffices, and the narrows line is not held against it.
    TrackEnvelope released = envelope(5, 0);
    released.extensions.emplace_back("narrows", digest('f'));
    EXPECT_TRUE(check(trust(), signed_by(released, {&b_})).envelope);
}

TEST_F(TrustGate, AnExpiredRootRefusesEveryEnvelopeAfterItsGrace) {
    const std::string text = signed_by(envelope(4), {&a_});
    // Seconds since the root expired; -1 is a root with one second left. The envelope itself runs
    // seven more days, so a refusal by "expires" comes from the root.
    const struct {
        int64_t expired_for;
        bool admitted;
    } rows[] = {{-1, true}, {kGrace - 1, true}, {kGrace, false}, {400 * 86400, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expired_for);
        release_gate::Trust t = trust();
        t.root_expires = kNow - row.expired_for;
        const auto c = check(t, text);
        EXPECT_EQ(c.envelope.has_value(), row.admitted);
        if (!row.admitted) {
            EXPECT_EQ(c.refusal.value_or(release_gate::Refusal{}).check, "expires");
        }
    }
}

// Dropping the envelope alone would not do: with max_number left as the recorded seq, no later
// envelope could be above it. The seq, the track's releases and the pending update go too, while
// the other track stays untouched.
TEST_F(TrustGate, ANarrowedRootDropsTheStoredEnvelopesItRefusesWithTheirSeqAndReleases) {
    engine::KeyValueStore& store = engine::KeyValueStore::shared();
    // Production: a leaked key's envelope at the highest seq; beta: a key that stays.
    TrackEnvelope forged = envelope(TrackEnvelope::max_number, TrackEnvelope::full_rollout);
    const std::string forged_text = signed_by(forged, {&a_});
    release_gate::record_track(forged, forged_text);
    TrackEnvelope beta = envelope(3, TrackEnvelope::full_rollout);
    beta.track = "beta";
    beta.release = {2, digest('b')};
    const std::string beta_text = signed_by(beta, {&b_});
    std::string why;
    release_gate::record_track(*TrackEnvelope::read(test::bytes_of(beta_text), 4096, why),
                               beta_text);
    for (const char* track : {"production", "beta"}) {
        ReleaseBook::use_track(track);
        // The digest each track's envelope names, so the release started below is the one that
        // envelope chose.
        const std::string d = std::string(track) == "beta" ? digest('b') : digest('c');
        ReleaseOrigin origin;
        origin.track = track;
        origin.game = "mygame";
        origin.release = 3;
        ReleaseBook::begin_start(d, "v", test::bytes_of("manifest"), origin);
        ReleaseBook::mark_healthy();
    }
    // The book answers for the selected track, and the loop ended on beta.
    ReleaseBook::use_track("production");
    ASSERT_EQ(ReleaseBook::good(), digest('c'));
    optional_update::set_pending({digest('c'), 3, true});

    // The threshold stays 1, so b_ alone still carries beta's envelope, while a_ no longer counts
    // for production's.
    release_gate::Trust without_a = trust();
    without_a.release_keys = {b_.public_key(), c_.public_key()};
    EXPECT_EQ(release_gate::recheck_tracks(without_a), std::vector<std::string>{"production"});
    EXPECT_EQ(release_gate::stored_track("production"), "");
    EXPECT_FALSE(store.has(release_gate::track_seq_key("production")));
    EXPECT_EQ(ReleaseBook::current(), "");
    EXPECT_EQ(ReleaseBook::good(), "");
    EXPECT_FALSE(optional_update::pending()) << "a ready release the refused envelope chose";
    // The new key's low seq passes again.
    EXPECT_TRUE(check(without_a, signed_by(envelope(5), {&b_})).envelope);

    EXPECT_EQ(release_gate::stored_track("beta"), beta_text);
    EXPECT_EQ(store.get(release_gate::track_seq_key("beta"), ""), "3");
    ReleaseBook::use_track("beta");
    EXPECT_EQ(ReleaseBook::good(), digest('b'));
}

// A root of `keys` (the first root_threshold of them sign), with one release key.
std::string root_text(uint64_t version, const Signers& keys, const test::SigningKey& release,
                      const Signers& signers) {
    TrustRoot r;
    r.version = version;
    r.expires = 4102444800;
    r.root_threshold = 1;
    for (const auto* k : keys) r.root_keys.push_back(k->public_key());
    r.release_keys = {release.public_key()};
    const std::string lines = r.lines_to_sign();
    std::vector<TrustRoot::Signature> sigs;
    // Signers need not be among `keys`. That allows a handover signed by old and new keys, and a
    // root that lacks its own signature.
    for (const auto* s : signers) sigs.push_back({s->public_key(), s->sign(test::bytes_of(lines))});
    return TrustRoot::write(lines, sigs);
}

TEST_F(TrustGate, TheStoredChainGrowsFromTheBuildsFirstRootOnly) {
    // Each call opens the chain afresh from the store, given the first root in base64, and so sees
    // what adopt() wrote. On failure it records the reason and returns an empty chain, letting the
    // test run on.
    auto open = [](const std::string& text) {
        std::string why;
        auto chain = trust_store::open(Eutil::base64_bytes(test::bytes_of(text)), why);
        EXPECT_TRUE(chain) << why;
        return chain.value_or(trust_store::Chain{});
    };
    auto read = [](const std::string& text) {
        std::string why;
        return *TrustRoot::read(test::bytes_of(text), why);
    };
    const std::string first = root_text(1, {&a_}, c_, {&a_});
    // Moves the root key from a_ to b_: a_ signs as the key of root 1, b_ to meet the new root's
    // own threshold.
    const std::string second = root_text(2, {&b_}, c_, {&a_, &b_});
    trust_store::Chain chain = open(first);
    EXPECT_EQ(chain.newest.version, 1u);
    trust_store::adopt(chain, read(second), second);
    EXPECT_EQ(open(first).newest.version, 2u);
    // A build whose own root is newer than the stored one uses its own.
    EXPECT_EQ(open(root_text(3, {&b_}, c_, {&b_})).newest.version, 3u);
    // Another first root: the stored chain is not its; adopting starts over.
    const std::string other = root_text(1, {&stranger_}, c_, {&stranger_});
    trust_store::Chain fresh = open(other);
    EXPECT_EQ(fresh.newest.version, 1u);
    trust_store::adopt(fresh, read(root_text(2, {&stranger_}, c_, {&stranger_})),
                       root_text(2, {&stranger_}, c_, {&stranger_}));
    // The stranger's chain has replaced the stored one, so this build is back at its own root 1,
    // not the root 2 it adopted earlier.
    EXPECT_EQ(open(first).newest.version, 1u);

    // A first root that does not carry its own threshold is no root.
    std::string why;
    // Lists a_ as its root key but is signed by b_ alone.
    EXPECT_FALSE(trust_store::open(
        Eutil::base64_bytes(test::bytes_of(root_text(1, {&a_}, c_, {&b_}))), why));
    EXPECT_THAT(why, HasSubstr("not one of its root keys"));
    EXPECT_FALSE(trust_store::open("not base64!", why));
}

}  // namespace
}  // namespace dlaunch
