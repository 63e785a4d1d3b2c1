/*
 * Reads, writes and checks the signed text that points a track at a release and, during a partial
 * rollout, at a base release for the remaining installs. read() takes fixed lines in strict order,
 * then an optional base, free extensions and the signatures, and stops at the first fault. It
 * verifies no signature: it keeps the covered bytes in signed_lines, which signed_by_one_of() and
 * signers_among() check against the caller's keys. For a device, rollout_bucket() gives a number
 * that chosen() compares with the rollout to pick one of the two pointers.
 */
#include "util/track_envelope.h"

#include <algorithm>
#include <array>

#include "engine/chars.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"
#include "util/release_envelope.h"

namespace dlaunch {

namespace {

using envelope_lines::base64_of;
using envelope_lines::field;
using envelope_lines::is_lower_hex;
using envelope_lines::is_visible;
using envelope_lines::number;

constexpr std::string_view kMagic = "dlaunch-release 2";
// Keys an extension may not use. This also catches a fixed line that is repeated or out of place,
// and a bare "sig" or "base" with no value.
constexpr std::array<std::string_view, 10> kFixed = {
    "game", "pf", "target", "track", "seq", "expires", "release", "rollout", "base", "sig"};

// "R HEX": a release number from 1 and a 64-hex digest.
std::optional<TrackEnvelope::Pointer> pointer(std::string_view s) {
    // Splits at the first space only; a second one would fall into the digest, which then fails
    // the length or hex test.
    const size_t space = s.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto r = number(s.substr(0, space), TrackEnvelope::max_number);
    const std::string_view sha = s.substr(space + 1);
    if (!r || *r == 0 || sha.size() != 64 || !is_lower_hex(sha)) return std::nullopt;
    return TrackEnvelope::Pointer{*r, std::string(sha)};
}

bool name_chars(std::string_view s, bool dot) {
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || chars::is_digit(c) || c == '_' || c == '-' ||
              (dot && c == '.')))
            return false;
    return true;
}

std::optional<TrackEnvelope> refuse(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
}

}  // namespace

// The empty test comes first because name[0] is read at the end. Unlike a game name, a track name
// may hold no dot and may not start with "_" or "-".
bool TrackEnvelope::valid_track(std::string_view name) {
    return !name.empty() && name.size() <= 32 && name_chars(name, false) && name[0] != '_' &&
           name[0] != '-';
}

bool TrackEnvelope::valid_game(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name_chars(name, true);
}

std::optional<TrackEnvelope> TrackEnvelope::read(std::span<const uint8_t> bytes, size_t max_bytes,
                                                 std::string& why) {
    if (bytes.size() > max_bytes)
        return refuse(why, "longer than " + std::to_string(max_bytes) + " bytes");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto split = envelope_lines::split(text);
    if (!split) return refuse(why, "the last line does not end in \"\\n\"");
    const std::vector<std::string_view>& lines = *split;

    size_t i = 0;
    // Past the end this gives an empty line instead of indexing out of range, so a text cut short
    // needs no count check before each field.
    auto next = [&]() -> std::string_view {
        return i < lines.size() ? lines[i++] : std::string_view();
    };
    if (next() != kMagic) return refuse(why, "the first line is not \"dlaunch-release 2\"");

    TrackEnvelope e;
    const auto game = field(next(), "game");
    if (!game || !valid_game(*game))
        return refuse(why, "the game line is not 1 to 64 of a-z 0-9 . _ -");
    e.game = std::string(*game);
    const auto pf = field(next(), "pf");
    if (!pf || pf->size() > 64 || !is_visible(*pf))
        return refuse(why, "the pf line is not 1 to 64 visible characters");
    e.pf = std::string(*pf);
    const auto target = field(next(), "target");
    if (!target || target->size() > 64 || !is_visible(*target))
        return refuse(why, "the target line is not 1 to 64 visible characters");
    e.target = std::string(*target);
    const auto track = field(next(), "track");
    if (!track || !valid_track(*track))
        return refuse(why, "the track line is not a track name (1 to 32 of a-z 0-9 _ -)");
    e.track = std::string(*track);

    const auto seq = field(next(), "seq");
    const auto seq_n = seq ? number(*seq, max_number) : std::nullopt;
    if (!seq_n || *seq_n == 0)
        return refuse(why, "the seq line is not a number from 1 to " + std::to_string(max_number));
    e.seq = *seq_n;
    const auto expires = field(next(), "expires");
    const auto when = expires ? ReleaseEnvelope::parse_utc(*expires) : std::nullopt;
    if (!when) return refuse(why, "the expires line is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    e.expires = *when;
    const auto release = field(next(), "release");
    const auto candidate = release ? pointer(*release) : std::nullopt;
    if (!candidate) return refuse(why, "the release line is not \"release R SHA256\"");
    e.release = *candidate;
    const auto rollout = field(next(), "rollout");
    const auto share = rollout ? number(*rollout, full_rollout) : std::nullopt;
    if (!share) return refuse(why, "the rollout line is not a number from 0 to 10000");
    e.rollout = static_cast<uint32_t>(*share);

    // A base is present exactly when the rollout is below 10000. Installs outside the share then
    // have a release to get, and a full rollout carries no pointer that could not be chosen.
    if (i < lines.size() && lines[i].starts_with("base ")) {
        if (e.rollout == full_rollout) return refuse(why, "a base line with rollout 10000");
        const auto base = pointer(lines[i++].substr(5));
        if (!base) return refuse(why, "the base line is not \"base R SHA256\"");
        e.base = *base;
    } else if (e.rollout < full_rollout) {
        return refuse(why, "no base line with rollout below 10000");
    }

    // Everything up to the first sig line is an extension. Keys unknown to this code are kept as
    // well, so long as their form is right.
    for (; i < lines.size() && !lines[i].starts_with("sig "); ++i) {
        const std::string_view line = lines[i];
        const size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        bool key_ok = !key.empty() && key[0] >= 'a' && key[0] <= 'z';
        for (const char c : key)
            key_ok = key_ok && ((c >= 'a' && c <= 'z') || chars::is_digit(c) || c == '_');
        for (const std::string_view fixed : kFixed)
            if (key == fixed)
                return refuse(why, "line " + std::to_string(i + 1) + " repeats the fixed key " +
                                       std::string(key));
        if (!key_ok || value.empty() || value.size() > max_extension_value || !is_visible(value))
            return refuse(why, "line " + std::to_string(i + 1) +
                                   " is neither a sig line nor an extension \"KEY VALUE\"");
        // Refusing a second line with the same key means extension(), which returns the first
        // match, can never hide a differing value.
        if (e.extension(key))
            return refuse(why, "the extension " + std::string(key) + " appears twice");
        e.extensions.emplace_back(std::string(key), std::string(value));
    }
    // The digest files' lines name files by SHA-256; anything else there is no such name.
    for (const char* k : {"digests", "base_digests"})
        if (const auto v = e.extension(k); v && (v->size() != 64 || !is_lower_hex(*v)))
            return refuse(why, "the " + std::string(k) + " line is not 64 lower-case hex digits");
    // Digests for a base make sense only when there is a base to describe.
    if (e.extension("base_digests") && !e.base)
        return refuse(why, "a base_digests line without a base line");
    if (i == lines.size()) return refuse(why, "no sig line");
    // Takes the bytes as received, extensions included, up to the first sig line. The sig lines
    // themselves lie outside what is signed.
    e.signed_lines =
        std::string(text.substr(0, static_cast<size_t>(lines[i].data() - text.data())));

    auto first = base64_of(lines[i++].substr(4), Ed25519::signature_size);
    if (!first) return refuse(why, "the first sig line is not the base64 of a 64-byte signature");
    e.signature = std::move(*first);
    // After the first signature only "sig KEY SIGNATURE" lines may follow, so no extension can
    // stand outside the signed bytes.
    for (; i < lines.size(); ++i) {
        const auto keyed = field(lines[i], "sig");
        const size_t space = keyed ? keyed->find(' ') : std::string_view::npos;
        // A wrong prefix, a missing space or a bad key each leave `key` empty, which leaves `sig`
        // empty too, so one test below covers them all.
        auto key = space == std::string_view::npos
                       ? std::nullopt
                       : base64_of(keyed->substr(0, space), Ed25519::public_key_size);
        auto sig =
            key ? base64_of(keyed->substr(space + 1), Ed25519::signature_size) : std::nullopt;
        if (!sig)
            return refuse(
                why, "line " + std::to_string(i + 1) + " is not \"sig KEY SIGNATURE\" in base64");
        e.keyed.push_back({std::move(*key), std::move(*sig)});
    }
    return e;
}

// Writes the lines in the order read() demands, with extensions in their stored order. Nothing is
// checked here: a base goes out whenever it is set, so it must already agree with the rollout for
// read() to accept the result.
std::string TrackEnvelope::lines_to_sign() const {
    auto ptr = [](const Pointer& p) { return std::to_string(p.release) + " " + p.sha256; };
    std::string s = std::string(kMagic) + "\ngame " + game + "\npf " + pf + "\ntarget " + target +
                    "\ntrack " + track + "\nseq " + std::to_string(seq) + "\nexpires " +
                    ReleaseEnvelope::utc_text(expires) + "\nrelease " + ptr(release) +
                    "\nrollout " + std::to_string(rollout) + "\n";
    if (base) s += "base " + ptr(*base) + "\n";
    for (const auto& [k, v] : extensions) s += k + " " + v + "\n";
    return s;
}

std::string TrackEnvelope::write(const std::string& signed_lines,
                                 std::span<const uint8_t> signature) {
    return signed_lines + "sig " + Eutil::base64_bytes(signature) + "\n";
}

// The first signature names no key, so it is tried under each one. A keyed signature is verified
// only where its key equals a key of the caller; the key named in the text gives no trust by
// itself.
bool TrackEnvelope::signed_by_one_of(const std::vector<Bytes>& keys) const {
    const std::span<const uint8_t> message(reinterpret_cast<const uint8_t*>(signed_lines.data()),
                                           signed_lines.size());
    for (const Bytes& k : keys) {
        if (Ed25519::verify(k, message, signature)) return true;
        for (const KeyedSignature& s : keyed)
            if (s.key == k && Ed25519::verify(k, message, s.signature)) return true;
    }
    return false;
}

// Counts distinct keys, not signatures. With keys {A, A, B} and signatures from both, the second A
// is skipped and the result is 2; a key that signed both the plain and a keyed line also counts
// once.
size_t TrackEnvelope::signers_among(const std::vector<Bytes>& keys) const {
    const std::span<const uint8_t> message = envelope_lines::bytes_of(signed_lines);
    size_t n = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const Bytes& k = keys[i];
        if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), k) !=
            keys.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        bool signed_it = Ed25519::verify(k, message, signature);
        for (const KeyedSignature& s : keyed)
            signed_it = signed_it || (s.key == k && Ed25519::verify(k, message, s.signature));
        if (signed_it) ++n;
    }
    return n;
}

std::optional<std::string> TrackEnvelope::extension(std::string_view key) const {
    for (const auto& [k, v] : extensions)
        if (k == key) return v;
    return std::nullopt;
}

// Removes the old value and puts the new one last; an empty value only removes. signed_lines and
// the signatures stay as they were, so the changed envelope has to be signed anew from
// lines_to_sign().
void TrackEnvelope::set_update(std::string_view value) {
    std::erase_if(extensions, [](const auto& e) { return e.first == update_key; });
    if (!value.empty()) extensions.emplace_back(std::string(update_key), std::string(value));
}

// With rollout 2500, bucket 2499 gets the release and bucket 2500 the base. The reference points
// into this envelope and must not outlive it.
const TrackEnvelope::Pointer& TrackEnvelope::chosen(uint32_t bucket) const {
    return bucket < rollout || !base ? release : *base;
}

// The same install and candidate give the same bucket each time, so raising the rollout only adds
// installs and drops none. With the candidate's digest in the hash, another release spreads the
// installs anew.
uint32_t rollout_bucket(std::string_view install_id, std::string_view candidate_sha256) {
    const std::string input = std::string(install_id) + ":" + std::string(candidate_sha256);
    const std::string hex = Eutil::sha256_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    // Sixteen hex digits fill the 64 bits exactly, highest first: "2f" would give 2, then 2 * 16 +
    // 15 = 47.
    uint64_t v = 0;
    for (size_t i = 0; i < 16; ++i) {
        const char c = hex[i];
        v = v << 4 | static_cast<uint64_t>(chars::is_digit(c) ? c - '0' : c - 'a' + 10);
    }
    // The result is 0 to 9999, so rollout 0 takes in no bucket and 10000 takes in all of them.
    return static_cast<uint32_t>(v % 10000);
}

}  // namespace dlaunch
