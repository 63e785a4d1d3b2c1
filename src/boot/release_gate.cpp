/*
 * Decides whether a release manifest or a track envelope is accepted, and remembers the highest
 * seq accepted so that older ones are refused later. admit handles a single manifest and records
 * it at once. Track envelopes go through check, which writes nothing and returns either the
 * envelope or the first check that failed; record_track then stores the seq, its digest and the
 * texts. recheck_tracks reads those texts again under a given trust and drops the tracks that no
 * longer hold. The key-value store is the state these functions share.
 */
#include "boot/release_gate.h"

#include <algorithm>
#include <exception>

#include "boot/release_book.h"
#include "engine/key_value_store.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"
#include "util/release_envelope.h"

namespace dlaunch::release_gate {

namespace {

// The mark that admit compares with and record moves; each track has a pair of its own, named by
// track_seq_key and track_seq_sha_key.
constexpr std::string_view kSeqKey = "release.seq";
constexpr std::string_view kShaKey = "release.seq_sha256";

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The highest seq accepted so far under `seq_key`, with the digest under `sha_key`; 0 when
// none or the store fails.
std::pair<uint64_t, std::string> accepted(std::string_view seq_key = kSeqKey,
                                          std::string_view sha_key = kShaKey) {
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        const std::string seq = store.get(seq_key, "");
        uint64_t n = 0;
        for (const char c : seq) {
            if (c < '0' || c > '9' || n > ReleaseEnvelope::max_seq) return {0, {}};
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        return {n, store.get(sha_key, "")};
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[hybrid] the accepted release cannot be read; taken as none:", e);
        return {0, {}};
    }
}

void record(const ReleaseEnvelope& e) {
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        // Together: a seq with another release's digest would refuse the release of its seq.
        store.transaction([&] {
            store.set(kShaKey, e.sha256);
            store.set(kSeqKey, std::to_string(e.seq));
        });
    } catch (const std::exception& x) {
        // A failed write is only logged: admit still accepts the release, and the mark stays where
        // it was.
        Eutil::log2fileErr("[hybrid] the accepted release cannot be recorded:", e.seq, x);
    }
}

std::string sha256_of(const std::string& text) {
    return Eutil::sha256_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<std::vector<Bytes>> parse_keys(std::string_view text, std::string& why) {
    std::vector<Bytes> keys;
    size_t at = 0;
    // The test is <= so that the empty item after a trailing comma is looked at as well. It holds
    // no 32-byte key, so "key," is refused, and so is an empty text.
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string_view item =
            trimmed(text.substr(at, comma == std::string_view::npos ? comma : comma - at));
        std::optional<Bytes> raw = Ed25519::base64_decode(item);
        // One bad item refuses the whole list, so a mistyped key is reported instead of quietly
        // left out.
        if (!raw || raw->size() != Ed25519::public_key_size) {
            why = "'" + std::string(item) + "' is not the base64 of a 32-byte Ed25519 public key";
            return std::nullopt;
        }
        keys.push_back(std::move(*raw));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return keys;
}

// Runs the checks in a fixed order and returns the first refusal, or nothing when the manifest is
// admitted. The signature comes before any field is relied on, and the hash then ties the signed
// envelope to these manifest bytes.
std::optional<Refusal> admit(const std::vector<Bytes>& keys, std::span<const uint8_t> manifest,
                             std::span<const uint8_t> envelope, int64_t now_utc_s,
                             int64_t grace_s) {
    std::string why;
    const std::optional<ReleaseEnvelope> e = ReleaseEnvelope::read(envelope, why);
    if (!e) return Refusal{"malformed", why};
    if (!e->signed_by_one_of(keys))
        return Refusal{"signature",
                       "seq " + std::to_string(e->seq) + " is not signed by a configured key"};
    const std::string sha = Eutil::sha256_bytes(manifest);
    if (sha != e->sha256)
        return Refusal{"sha256",
                       "the manifest's sha256 is " + sha + ", the envelope's " + e->sha256};
    const auto [seq, seq_sha] = accepted();
    if (e->seq < seq)
        return Refusal{"seq", "seq " + std::to_string(e->seq) + " is older than seq " +
                                  std::to_string(seq) + ", accepted before"};
    // The same release may come again, as at each boot, but one seq cannot stand for two
    // manifests. With nothing accepted yet the recorded digest is empty, so an envelope of seq 0
    // would be refused here.
    if (e->seq == seq && e->sha256 != seq_sha)
        return Refusal{"seq", "seq " + std::to_string(e->seq) +
                                  " vouches for another manifest than the one accepted with it"};
    // The grace period moves the end: with expires 1000 and a grace of 60, the envelope is still
    // admitted at 1059 and refused from 1060 on.
    if (e->expires <= now_utc_s - grace_s)
        return Refusal{"expires", "expired at " + ReleaseEnvelope::utc_text(e->expires) + " (now " +
                                      ReleaseEnvelope::utc_text(now_utc_s) + ", grace " +
                                      std::to_string(grace_s) + " s)"};
    // Only after every check, so a refused envelope cannot raise the mark and shut out the
    // releases below its seq.
    record(*e);
    return std::nullopt;
}

// For the track "beta" this gives "release.seq.track.beta", which lies outside the prefixes
// ReleaseBook::forget_all clears, so the mark outlives the records.
std::string track_seq_key(std::string_view track) {
    return "release.seq.track." + std::string(track);
}

std::string track_seq_sha_key(std::string_view track) {
    return "release.seq_sha256.track." + std::string(track);
}

namespace {

// The first prefix holds a track's last recorded envelope as text, the second the envelope it
// narrowed, if there was one. recheck_tracks needs both to judge a halt envelope again.
constexpr std::string_view kEnvelopePrefix = "release.envelope.track.";
constexpr std::string_view kNarrowedPrefix = "release.narrowed.track.";
// Stored envelopes passed the byte limit when they came; read back without one.
constexpr size_t kStoredMax = size_t{1} << 20;

// What makes `halt` more than a narrowing of `narrowed`, or nothing.
std::optional<std::string> halt_fault(const TrackEnvelope& halt, const TrackEnvelope& narrowed) {
    // If the narrowed envelope has seq 7 and rollout 5000, the halt must have seq 8, a rollout of
    // at most 4999 and an expiry no later. A rollout of 0 leaves nothing to narrow.
    if (halt.seq != narrowed.seq + 1)
        return "its seq is not one above the narrowed envelope's " + std::to_string(narrowed.seq);
    if (halt.expires > narrowed.expires)
        return "it expires after the narrowed envelope (" +
               ReleaseEnvelope::utc_text(narrowed.expires) + ")";
    if (halt.rollout >= narrowed.rollout)
        return "its rollout " + std::to_string(halt.rollout) +
               " is not below the narrowed envelope's " + std::to_string(narrowed.rollout);
    // Puts the narrowed envelope's values back into a copy of the halt and removes its "narrows"
    // line. If the lines to sign then differ, something else was changed too.
    TrackEnvelope same = halt;
    same.seq = narrowed.seq;
    same.expires = narrowed.expires;
    same.rollout = narrowed.rollout;
    std::erase_if(same.extensions, [](const auto& kv) { return kv.first == "narrows"; });
    if (same.lines_to_sign() != narrowed.lines_to_sign())
        return "it changes a line other than seq, expires, rollout and narrows";
    return std::nullopt;
}

bool release_signed(const Trust& trust, const TrackEnvelope& e) {
    // Halt keys do not count here. With a threshold of 2, an envelope with one release-key
    // signature and one from a halt key is not release-signed.
    return e.signers_among(trust.release_keys) >= trust.threshold;
}

// Shared by both public checks and by itself for a narrowed envelope. `narrowed` is the text of
// the envelope a halt refers to, and `high_water` says whether the seq is compared with the
// accepted one. A result holds either an envelope or a refusal.
TrackCheck check(const Trust& trust, std::span<const uint8_t> bytes, size_t max_bytes,
                 const Device& device, int64_t now_utc_s, int64_t grace_s,
                 std::optional<std::string_view> narrowed, bool high_water) {
    std::string why;
    std::optional<TrackEnvelope> e = TrackEnvelope::read(bytes, max_bytes, why);
    if (!e) return {std::nullopt, Refusal{"malformed", why}};
    const std::string seq = "seq " + std::to_string(e->seq);
    // Without release keys, the root expiry, signature, seq and expiry checks are all skipped; the
    // format and the names below are still checked.
    const bool signs = !trust.release_keys.empty();
    const std::string root = "root " + std::to_string(trust.root_version);
    // Looked at before the signatures, because an expired root makes every envelope unacceptable,
    // however well it is signed.
    if (signs && trust.root_expires && *trust.root_expires <= now_utc_s - grace_s)
        return {std::nullopt,
                Refusal{"expires", root + " of the root of trust expired at " +
                                       ReleaseEnvelope::utc_text(*trust.root_expires) +
                                       ": no envelope is accepted until a newer root comes"}};
    if (signs && !release_signed(trust, *e)) {
        // is_halt looks only at the form of the envelope, so the halt signature has to be counted
        // separately.
        if (!is_halt(trust, *e) || e->signers_among(trust.halt_keys) == 0) {
            // Root version 0 is what check_track passes for a plain list of keys, where a message
            // about roots and thresholds would mean nothing to the reader.
            if (trust.root_version == 0)
                return {std::nullopt,
                        Refusal{"signature", seq + " is not signed by a configured key"}};
            const bool halt_signed = e->signers_among(trust.halt_keys) > 0;
            return {std::nullopt,
                    Refusal{"signature",
                            seq + " has " + std::to_string(e->signers_among(trust.release_keys)) +
                                " of the " + std::to_string(trust.threshold) +
                                " release-key signatures " + root + " needs" +
                                (halt_signed ? "; a halt key's envelope must name what it narrows"
                                             : ", and no halt key's")}};
        }
        // A halt key's envelope: only a narrowing of a release-signed one.
        const std::string hash = *e->extension("narrows");
        if (!narrowed)
            return {std::nullopt,
                    Refusal{"narrows", seq + " narrows envelope " + hash + ", which is not here"}};
        // The halt names its envelope by hash, so the text handed in must be exactly that one
        // before its contents are used.
        const std::string got = envelope_lines::sha256_of(*narrowed);
        if (got != hash)
            return {std::nullopt, Refusal{"narrows", seq + " narrows envelope " + hash +
                                                         ", not the one found (" + got + ")"}};
        // The narrowed envelope must pass by itself. Its seq is one below the halt's, so once halt
        // 8 is accepted, envelope 7 would fail the high-water check; that is why it is off here.
        // Passing no narrowed text ends the recursion: a halt inside a halt is refused.
        const TrackCheck inner = check(trust, envelope_lines::bytes_of(*narrowed), max_bytes,
                                       device, now_utc_s, grace_s, std::nullopt, false);
        if (inner.refusal)
            return {std::nullopt, Refusal{"narrows", seq + " narrows an envelope refused by its " +
                                                         inner.refusal->check +
                                                         " check: " + inner.refusal->detail}};
        if (const auto fault = halt_fault(*e, *inner.envelope))
            return {std::nullopt,
                    Refusal{"narrows", seq + " is signed by a halt key only, and " + *fault}};
    }
    // Under one key several games, platform folders and machines are signed: one of them
    // served at another's address is refused as a forgery would be.
    const std::pair<const char*, std::pair<const std::string*, const std::string*>> names[] = {
        {"game", {&e->game, &device.game}},
        {"pf", {&e->pf, &device.pf}},
        {"target", {&e->target, &device.target}},
        {"track", {&e->track, &device.track}},
    };
    for (const auto& [name, values] : names) {
        // A device that has no game configured accepts any game; the folder, target and track must
        // match in every case.
        if (std::string(name) == "game" && device.game.empty()) continue;
        if (*values.first != *values.second)
            return {std::nullopt,
                    Refusal{name, seq + " is for " + name + " '" + *values.first +
                                      "', this device's is '" + *values.second + "'"}};
    }
    // Nothing was signed, so the seq and expiry are not enforced and no mark is consulted.
    if (!signs) return {std::move(e), std::nullopt};
    if (high_water) {
        const auto [accepted_seq, accepted_sha] =
            accepted(track_seq_key(e->track), track_seq_sha_key(e->track));
        if (e->seq < accepted_seq)
            return {std::nullopt,
                    Refusal{"seq", seq + " of track " + e->track + " is older than seq " +
                                       std::to_string(accepted_seq) + ", accepted before"}};
        // The digest covers the signed lines, as record_track stores it, not the whole bytes. The
        // envelope accepted last can therefore come again, but other lines under its seq are
        // refused.
        if (e->seq == accepted_seq && sha256_of(e->signed_lines) != accepted_sha)
            return {std::nullopt,
                    Refusal{"seq", seq + " of track " + e->track +
                                       " is not the envelope accepted before with that seq"}};
    }
    // Uses the same grace rule as admit. Passing it does not move the mark: the caller does that
    // with record_track.
    if (e->expires <= now_utc_s - grace_s)
        return {std::nullopt,
                Refusal{"expires", seq + " expired at " + ReleaseEnvelope::utc_text(e->expires) +
                                       " (now " + ReleaseEnvelope::utc_text(now_utc_s) +
                                       ", grace " + std::to_string(grace_s) + " s)"}};
    return {std::move(e), std::nullopt};
}

std::string stored(std::string_view prefix, std::string_view track) {
    try {
        // A failed read gives the same empty text as a track with no stored envelope.
        return engine::KeyValueStore::shared().get(std::string(prefix) + std::string(track), "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[hybrid] the stored envelope of track", track, "cannot be read:", e);
        return {};
    }
}

}  // namespace

bool is_halt(const Trust& trust, const TrackEnvelope& e) {
    // True says only that the envelope has the form of a halt: halt keys exist, "narrows" is 64
    // lowercase hex digits, and the release signatures fall short. With enough release signatures
    // it is an ordinary envelope, whatever it narrows.
    const auto narrows = e.extension("narrows");
    return !trust.halt_keys.empty() && narrows && narrows->size() == 64 &&
           envelope_lines::is_lower_hex(*narrows) && !release_signed(trust, e);
}

TrackCheck check_track(const std::vector<Bytes>& keys, std::span<const uint8_t> bytes,
                       size_t max_bytes, const Device& device, int64_t now_utc_s, int64_t grace_s) {
    // A plain key list becomes a trust in which one signature is enough, with no halt keys, root
    // version 0 and no root expiry. No narrowed text is needed, since without halt keys nothing is
    // taken as a halt.
    return check(Trust{keys, 1, {}, 0, std::nullopt}, bytes, max_bytes, device, now_utc_s, grace_s,
                 std::nullopt, true);
}

TrackCheck check_track_under(const Trust& trust, std::span<const uint8_t> bytes, size_t max_bytes,
                             const Device& device, int64_t now_utc_s, int64_t grace_s,
                             std::optional<std::string_view> narrowed) {
    return check(trust, bytes, max_bytes, device, now_utc_s, grace_s, narrowed, true);
}

std::string stored_track(std::string_view track) {
    return stored(kEnvelopePrefix, track);
}

// Judges signatures only, not expiry or seq, and returns the tracks whose records were dropped. A
// stored text that can no longer be read counts as not holding and is dropped too.
std::vector<std::string> recheck_tracks(const Trust& trust) {
    std::vector<std::string> dropped;
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        for (const std::string& key : store.keys_with_prefix(kEnvelopePrefix)) {
            const std::string track = key.substr(kEnvelopePrefix.size());
            const std::string text = store.get(key, "");
            const std::string narrowed_text = stored(kNarrowedPrefix, track);
            std::string why;
            const auto e = TrackEnvelope::read(envelope_lines::bytes_of(text), kStoredMax, why);
            const auto narrowed =
                TrackEnvelope::read(envelope_lines::bytes_of(narrowed_text), kStoredMax, why);
            // A halt envelope stands only with the release-signed one it narrowed.
            const bool keep = e && (release_signed(trust, *e) ||
                                    (is_halt(trust, *e) && e->signers_among(trust.halt_keys) > 0 &&
                                     narrowed && release_signed(trust, *narrowed)));
            if (keep) continue;
            std::vector<std::string> chosen;
            // Collects the releases and base releases of both envelopes, since the device may have
            // started one from either; disown then removes them as the track's current or good
            // release.
            for (const auto& env : {e, narrowed}) {
                if (!env) continue;
                chosen.push_back(env->release.sha256);
                if (env->base) chosen.push_back(env->base->sha256);
            }
            // One transaction for each track, so the envelope, its mark and its release records go
            // together. Without the mark, a track that had reached seq 900 can accept seq 5 under
            // the new trust.
            store.transaction([&] {
                store.remove(key);
                store.remove(std::string(kNarrowedPrefix) + track);
                store.remove(track_seq_key(track));
                store.remove(track_seq_sha_key(track));
                ReleaseBook::disown(store, track, chosen);
            });
            // Added after the commit, so if a later track throws, the list returned still names
            // exactly those dropped.
            dropped.push_back(track);
        }
    } catch (const std::exception& x) {
        Eutil::log2fileErr("[hybrid] the stored track envelopes cannot be checked again:", x);
    }
    return dropped;
}

void record_track(const TrackEnvelope& e, std::string_view whole, std::string_view narrowed) {
    try {
        engine::KeyValueStore& store = engine::KeyValueStore::shared();
        // Seq, digest and texts change together; a new seq beside an old digest would make check
        // refuse the very envelope just accepted.
        store.transaction([&] {
            store.set(track_seq_sha_key(e.track), sha256_of(e.signed_lines));
            store.set(track_seq_key(e.track), std::to_string(e.seq));
            // Without a text only the mark moves, and the stored envelope stays as it was.
            if (whole.empty()) return;
            store.set(std::string(kEnvelopePrefix) + e.track, whole);
            // An envelope that narrows nothing clears the earlier narrowed text, which
            // recheck_tracks would otherwise pair with the new envelope.
            if (narrowed.empty())
                store.remove(std::string(kNarrowedPrefix) + e.track);
            else
                store.set(std::string(kNarrowedPrefix) + e.track, narrowed);
        });
    } catch (const std::exception& x) {
        Eutil::log2fileErr("[hybrid] the accepted track envelope cannot be recorded:", e.track,
                           e.seq, x);
    }
}

}  // namespace dlaunch::release_gate
