/*
 * Reads, writes and judges the text form of a root of trust. read makes one forward pass over the
 * lines and checks only form and limits, leaving the signatures unverified. signed_by then counts
 * the signatures that verify over signed_lines, and self_check and follows compare that count with
 * the thresholds, so a root that parsed is not yet one to rely on. lines_to_sign emits the fields
 * in the order read demands, and write appends the sig lines to the text that was signed. A change
 * to the layout has to be made in both directions.
 */
#include "util/trust_root.h"

#include <algorithm>

#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"
#include "util/release_envelope.h"

namespace dlaunch {

namespace {

namespace lines = envelope_lines;

// Held without its "\n", because read compares it with a line already split off; lines_to_sign
// adds the line break itself.
constexpr std::string_view kMagic = "dlaunch-root 1";

// Sets the reason and yields the empty result together, so each fault in read is a single return
// statement.
std::optional<TrustRoot> refuse(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
}

bool has(const std::vector<Bytes>& keys, const Bytes& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

std::string line_no(size_t i) {
    return "line " + std::to_string(i + 1);
}

}  // namespace

std::optional<TrustRoot> TrustRoot::read(std::span<const uint8_t> bytes, std::string& why) {
    if (bytes.size() > max_bytes)
        return refuse(why, "longer than " + std::to_string(max_bytes) + " bytes");
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto split = lines::split(text);
    if (!split) return refuse(why, "the last line does not end in \"\\n\"");
    const std::vector<std::string_view>& all = *split;
    size_t i = 0;
    // An index past the end gives an empty line, so a file cut short fails the check of the field
    // it lacks instead of reading out of bounds.
    auto at = [&](size_t n) { return n < all.size() ? all[n] : std::string_view(); };
    if (at(i++) != kMagic) return refuse(why, "the first line is not \"dlaunch-root 1\"");

    TrustRoot r;
    const auto version = lines::field(at(i++), "version");
    const auto v = version ? lines::number(*version, max_version) : std::nullopt;
    if (!v || *v == 0)
        return refuse(why,
                      "the version line is not a number from 1 to " + std::to_string(max_version));
    r.version = *v;
    const auto expires = lines::field(at(i++), "expires");
    const auto when = expires ? ReleaseEnvelope::parse_utc(*expires) : std::nullopt;
    if (!when) return refuse(why, "the expires line is not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    r.expires = *when;

    // The threshold, then the keys of one role; every key of every role so far in `seen`.
    std::vector<Bytes> seen;
    // Here an empty result means success and a string is the fault. The loop stops at the first
    // line of another kind and leaves i on it, so the lines of one role must stand together and
    // the next step resumes exactly there.
    auto role = [&](std::string_view name, std::vector<Bytes>& keys,
                    size_t least) -> std::optional<std::string> {
        const std::string key_name = std::string(name) + "-key";
        for (; i < all.size(); ++i) {
            const auto value = lines::field(all[i], key_name);
            if (!value) break;
            auto k = lines::base64_of(*value, Ed25519::public_key_size);
            if (!k)
                return line_no(i) + " is not \"" + key_name +
                       " KEY\" with the base64 of a 32-byte key";
            if (has(seen, *k))
                return line_no(i) + " names a key already listed (a key has one role, once)";
            if (keys.size() == max_keys)
                return "more than " + std::to_string(max_keys) + " " + key_name + " lines";
            seen.push_back(*k);
            keys.push_back(std::move(*k));
        }
        if (keys.size() < least) return "no " + key_name + " line";
        return std::nullopt;
    };
    // Moves i on even when the line is wrong, which does no harm because both callers then give
    // up. The limit of 16 makes the narrowing cast lossless.
    auto threshold = [&](std::string_view name) -> std::optional<uint32_t> {
        const auto value = lines::field(at(i++), std::string(name) + "-threshold");
        const auto n = value ? lines::number(*value, max_keys) : std::nullopt;
        if (!n || *n == 0) return std::nullopt;
        return static_cast<uint32_t>(*n);
    };
    const auto root_t = threshold("root");
    if (!root_t) return refuse(why, "the root-threshold line is not a number from 1 to 16");
    r.root_threshold = *root_t;
    if (auto fault = role("root", r.root_keys, 1)) return refuse(why, *fault);
    const auto release_t = threshold("release");
    if (!release_t) return refuse(why, "the release-threshold line is not a number from 1 to 16");
    r.release_threshold = *release_t;
    if (auto fault = role("release", r.release_keys, 1)) return refuse(why, *fault);
    // A root without halt keys is valid, hence the minimum of 0; the other two roles need at least
    // one key.
    if (auto fault = role("halt", r.halt_keys, 0)) return refuse(why, *fault);
    // Can only be checked now, since each threshold line comes before the keys it counts. A
    // root-threshold of 3 followed by two root-key lines is refused here, as no set of signatures
    // could ever meet it.
    if (r.root_threshold > r.root_keys.size())
        return refuse(why, "root-threshold " + std::to_string(r.root_threshold) + " is above its " +
                               std::to_string(r.root_keys.size()) + " root keys");
    if (r.release_threshold > r.release_keys.size())
        return refuse(why, "release-threshold " + std::to_string(r.release_threshold) +
                               " is above its " + std::to_string(r.release_keys.size()) +
                               " release keys");

    // Must come before all[i] is used below, which would otherwise reach past the last line.
    if (i == all.size()) return refuse(why, "no sig line");
    // The covered text ends at the first line that is no key line. If that is something other than
    // a sig line, the loop below refuses the file, so no stray line is left out of the signed text
    // unnoticed.
    r.signed_lines = std::string(text.substr(0, lines::offset_of(text, all[i])));
    for (; i < all.size(); ++i) {
        const auto value = lines::field(all[i], "sig");
        // A line that is not a sig line and one without a space both give npos; key and sig then
        // stay empty, and a single check reports either.
        const size_t space = value ? value->find(' ') : std::string_view::npos;
        auto key = space == std::string_view::npos
                       ? std::nullopt
                       : lines::base64_of(value->substr(0, space), Ed25519::public_key_size);
        auto sig = key ? lines::base64_of(value->substr(space + 1), Ed25519::signature_size)
                       : std::nullopt;
        if (!sig) return refuse(why, line_no(i) + " is not \"sig KEY SIGNATURE\" in base64");
        // signed_by counts signatures rather than keys, so its result is right only while each key
        // appears once here.
        for (const Signature& s : r.signatures)
            if (s.key == *key) return refuse(why, line_no(i) + " repeats a signing key");
        r.signatures.push_back({std::move(*key), std::move(*sig)});
    }
    return r;
}

// Keys are written in the order of their vectors, so reordering one changes the bytes and needs
// new signatures.
std::string TrustRoot::lines_to_sign() const {
    std::string s = std::string(kMagic) + "\nversion " + std::to_string(version) + "\nexpires " +
                    ReleaseEnvelope::utc_text(expires) + "\nroot-threshold " +
                    std::to_string(root_threshold) + "\n";
    for (const Bytes& k : root_keys) s += "root-key " + Eutil::base64_bytes(k) + "\n";
    s += "release-threshold " + std::to_string(release_threshold) + "\n";
    for (const Bytes& k : release_keys) s += "release-key " + Eutil::base64_bytes(k) + "\n";
    for (const Bytes& k : halt_keys) s += "halt-key " + Eutil::base64_bytes(k) + "\n";
    return s;
}

// Takes the signed text as it is instead of rebuilding it from fields, so the file holds the very
// bytes the signatures were made over.
std::string TrustRoot::write(const std::string& signed_lines,
                             const std::vector<Signature>& signatures) {
    std::string s = signed_lines;
    for (const Signature& g : signatures)
        s += "sig " + Eutil::base64_bytes(g.key) + " " + Eutil::base64_bytes(g.signature) + "\n";
    return s;
}

size_t TrustRoot::signed_by(const std::vector<Bytes>& keys) const {
    const std::span<const uint8_t> message = lines::bytes_of(signed_lines);
    size_t n = 0;
    // The reader keeps each key to one signature, so none counts twice.
    for (const Signature& s : signatures)
        if (has(keys, s.key) && Ed25519::verify(s.key, message, s.signature)) ++n;
    return n;
}

// Membership is tested before counting: one signature by a foreign key fails the root even when
// enough others verify. One by a root key that does not verify merely fails to count.
std::optional<std::string> TrustRoot::self_check() const {
    for (const Signature& s : signatures)
        if (!has(root_keys, s.key))
            return "root " + std::to_string(version) + " has a signature by a key that is not " +
                   "one of its root keys";
    const size_t n = signed_by(root_keys);
    if (n < root_threshold)
        return "root " + std::to_string(version) + " has " + std::to_string(n) +
               " valid signatures of its root keys, its root-threshold is " +
               std::to_string(root_threshold);
    return std::nullopt;
}

// A key that is in both versions counts on both sides. With keys A and B before, B and C after and
// both thresholds 2, signatures by A, B and C suffice: A and B for the old root, B and C for the
// new one.
std::optional<std::string> TrustRoot::follows(const TrustRoot& prev, const TrustRoot& next) {
    const std::string name = "root " + std::to_string(next.version);
    if (next.version != prev.version + 1)
        return name + " does not follow root " + std::to_string(prev.version) +
               " (versions go one by one)";
    for (const Signature& s : next.signatures)
        if (!has(prev.root_keys, s.key) && !has(next.root_keys, s.key))
            return name + " has a signature by a key that is a root key of neither it nor root " +
                   std::to_string(prev.version);
    const size_t old_n = next.signed_by(prev.root_keys);
    if (old_n < prev.root_threshold)
        return name + " has " + std::to_string(old_n) + " valid signatures of root " +
               std::to_string(prev.version) + "'s keys, whose root-threshold is " +
               std::to_string(prev.root_threshold);
    const size_t new_n = next.signed_by(next.root_keys);
    if (new_n < next.root_threshold)
        return name + " has " + std::to_string(new_n) + " valid signatures of its own root keys, " +
               "its root-threshold is " + std::to_string(next.root_threshold);
    return std::nullopt;
}

// Added keys and a lowered threshold give false, as they take nothing away. Replacing a key gives
// true because the old one is gone. Root keys and their threshold are not looked at.
bool TrustRoot::narrows(const TrustRoot& prev, const TrustRoot& next) {
    if (next.release_threshold > prev.release_threshold) return true;
    for (const Bytes& k : prev.release_keys)
        if (!has(next.release_keys, k)) return true;
    for (const Bytes& k : prev.halt_keys)
        if (!has(next.halt_keys, k)) return true;
    return false;
}

}  // namespace dlaunch
