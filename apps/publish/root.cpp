/*
 * Makes, renews, prints and consults the numbered trust roots of a content folder. init builds
 * version 1 and rotate builds the next from the newest on disk; both hand an unsigned TrustRoot to
 * sign_and_write, which signs it, reads it back, checks it and only then stores it. Key files
 * become Key pairs, whose public halves fill the roles and whose private halves sign. No state is
 * kept between calls: newest works out the current version from the file names each time, and
 * check_signers and show start from there.
 */
#include "publish/root.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "io/ufile.h"
#include "publish/signing.h"
#include "util/ed25519.h"
#include "util/envelope_lines.h"
#include "util/eutil.h"
#include "util/release_envelope.h"
#include "util/trust_root.h"

namespace dlaunch::publish::root {

namespace {

namespace fs = std::filesystem;
using envelope_lines::bytes_of;

struct Key {
    Bytes public_key;
    Pkey private_key;  // null for a public key file
};

// A key file: the base64 public key keygen printed, or its PEM private key.
Key load_key(const std::string& file) {
    const Bytes raw = Ufile::ReadAllBytes(file);
    std::string text(raw.begin(), raw.end());
    // A key file saved from printed output ends in a line break, which must go before the text can
    // be matched as base64 of one exact length.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    // The public form is tried first; text that does not decode to a key's length is taken for
    // PEM, and load_private_key then reads the file anew and gives the refusal.
    if (auto k = envelope_lines::base64_of(text, Ed25519::public_key_size))
        return {std::move(*k), nullptr};
    Pkey p = load_private_key(file);
    // Worked out before the move below empties p, so a private key file can serve both as a role's
    // key and as a signer.
    const std::optional<Bytes> pub = Ed25519::base64_decode(public_key_base64(p.get()));
    return {*pub, std::move(p)};
}

std::vector<Key> load_keys(const std::vector<std::string>& files) {
    std::vector<Key> keys;
    for (const std::string& f : files) keys.push_back(load_key(f));
    return keys;
}

std::vector<Bytes> publics(const std::vector<Key>& keys) {
    std::vector<Bytes> out;
    for (const Key& k : keys) out.push_back(k.public_key);
    return out;
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// `dir` must end in a slash: "content/" and version 3 give "content/_root/3.root".
std::string root_file(const std::string& dir, uint64_t version) {
    return dir + "_root/" + std::to_string(version) + ".root";
}

// The newest version in the folder, 0 when none.
uint64_t newest(const std::string& dir) {
    uint64_t n = 0;
    std::error_code ec;
    // With the error code, a folder without "_root/" yields no entries and so 0, which callers
    // read as "no root yet".
    for (const auto& f : fs::directory_iterator(dir + "_root/", ec)) {
        const std::string name = f.path().filename().string();
        if (!name.ends_with(".root")) continue;
        // Compared as numbers, since by name "9.root" would sort after "10.root"; a name whose
        // stem is no number up to max_version is skipped.
        if (auto v =
                envelope_lines::number(name.substr(0, name.size() - 5), TrustRoot::max_version))
            n = std::max(n, *v);
    }
    return n;
}

TrustRoot read_root(const std::string& file) {
    const Bytes b = Ufile::ReadAllBytes(file);
    std::string why;
    std::optional<TrustRoot> r = TrustRoot::read(b, why);
    if (!r) throw std::runtime_error("Failed to read the root '" + file + "': " + why);
    return *r;
}

// Signs `r` by every private key among `signers`, checks it as launchers will, and writes it
// under its version, never over one that exists.
std::string sign_and_write(const std::string& dir, const TrustRoot& r,
                           const std::vector<const Key*>& signers,
                           const std::optional<TrustRoot>& prev) {
    // The file name comes from the version inside the root, so the two cannot disagree.
    const std::string file = root_file(dir, r.version);
    const std::string lines = r.lines_to_sign();
    std::vector<TrustRoot::Signature> sigs;
    for (const Key* k : signers) {
        // A public key file may stand among the signers of init; it adds no signature, and the
        // threshold check below decides whether enough are left.
        if (!k->private_key) continue;
        // A key given twice signs once, so the file holds one signature per key.
        const bool again = std::any_of(sigs.begin(), sigs.end(),
                                       [&](const auto& s) { return s.key == k->public_key; });
        if (!again) sigs.push_back({k->public_key, sign(k->private_key.get(), bytes_of(lines))});
    }
    const std::string text = TrustRoot::write(lines, sigs);
    std::string why;
    // The checks run on the text read back, not on `r`, so they cover the very bytes that are
    // written.
    const std::optional<TrustRoot> back = TrustRoot::read(bytes_of(text), why);
    if (!back) throw std::runtime_error("Refused to write the root '" + file + "': " + why);
    // Version 1 has no predecessor and answers only to its own rules; a later one is checked
    // against the root it follows.
    const auto fault = prev ? TrustRoot::follows(*prev, *back) : back->self_check();
    if (fault) throw std::runtime_error("Refused to write the root '" + file + "': " + *fault);
    // Checked before the folder is created, so a refusal leaves nothing behind.
    if (fs::exists(file))
        throw std::runtime_error("Refused to write the root '" + file +
                                 "': it exists (a version of the root is never replaced)");
    Ufile::tryCreatDirectory(dir + "_root/");
    Ufile::write_atomic(file, bytes_of(text));
    return text;
}

std::string summary(const TrustRoot& r) {
    std::string s = "version " + std::to_string(r.version) + "\nexpires " +
                    ReleaseEnvelope::utc_text(r.expires) + "\n";
    // Prints a role's keys one per line, after a line such as "root-threshold 2 of 3" when it has
    // a threshold. The halt role has none, as one halt key is enough (see check_signers).
    auto role = [&](const char* name, const std::vector<Bytes>& keys,
                    std::optional<uint32_t> threshold) {
        if (threshold)
            s += std::string(name) + "-threshold " + std::to_string(*threshold) + " of " +
                 std::to_string(keys.size()) + "\n";
        for (const Bytes& k : keys)
            s += std::string(name) + "-key " + Eutil::base64_bytes(k) + "\n";
    };
    role("root", r.root_keys, r.root_threshold);
    role("release", r.release_keys, r.release_threshold);
    role("halt", r.halt_keys, std::nullopt);
    s += "signatures " + std::to_string(r.signatures.size()) + "\n";
    return s;
}

}  // namespace

std::string init(const std::string& dir, const Roles& roles, int32_t expires_in_days) {
    if (!roles.root_keys || !roles.release_keys || !roles.root_threshold ||
        !roles.release_threshold)
        throw std::runtime_error("Refused to make the root of '" + dir +
                                 "': root keys, release keys and both thresholds are needed");
    if (newest(dir) != 0)
        throw std::runtime_error("Refused to make the root of '" + dir + "': " + dir +
                                 "_root/ holds one already (root rotate makes the next)");
    // Kept as whole keys, unlike the other roles: the private halves sign below, and `signers`
    // points into this vector, so it must outlive the signing and not grow.
    const std::vector<Key> root_keys = load_keys(*roles.root_keys);
    TrustRoot r;
    r.version = 1;
    // Widened before multiplying, because a 32-bit product would overflow past 24855 days.
    r.expires = now_utc_s() + int64_t{expires_in_days} * 86400;
    r.root_threshold = *roles.root_threshold;
    r.root_keys = publics(root_keys);
    r.release_threshold = *roles.release_threshold;
    r.release_keys = publics(load_keys(*roles.release_keys));
    if (roles.halt_keys) r.halt_keys = publics(load_keys(*roles.halt_keys));
    std::vector<const Key*> signers;
    for (const Key& k : root_keys) signers.push_back(&k);
    const std::string text = sign_and_write(dir, r, signers, std::nullopt);
    // The summary is read from the file just written, while trust_root is the base64 of the whole
    // file, signatures included.
    return root_file(dir, 1) + "\n" + summary(read_root(root_file(dir, 1))) +
           "trust_root=" + Eutil::base64_bytes(bytes_of(text)) + "\n";
}

// The parameter `sign` hides the signing function of that name here; the signing itself is done in
// sign_and_write.
std::string rotate(const std::string& dir, const Roles& roles, const std::vector<std::string>& sign,
                   int32_t expires_in_days) {
    const uint64_t n = newest(dir);
    if (n == 0)
        throw std::runtime_error("Refused to rotate the root of '" + dir +
                                 "': it has none (root init makes version 1)");
    const TrustRoot prev = read_root(root_file(dir, n));
    // Starting from a copy carries over each role and threshold that is not given. A given key
    // list replaces the old one, so keys to be kept must be listed again.
    TrustRoot r = prev;
    // The copied signatures and signed text belong to version N and say nothing for the new
    // contents.
    r.signatures.clear();
    r.signed_lines.clear();
    r.version = n + 1;
    r.expires = now_utc_s() + int64_t{expires_in_days} * 86400;
    if (roles.root_keys) r.root_keys = publics(load_keys(*roles.root_keys));
    if (roles.release_keys) r.release_keys = publics(load_keys(*roles.release_keys));
    if (roles.halt_keys) r.halt_keys = publics(load_keys(*roles.halt_keys));
    if (roles.root_threshold) r.root_threshold = *roles.root_threshold;
    if (roles.release_threshold) r.release_threshold = *roles.release_threshold;
    const std::vector<Key> signing = load_keys(sign);
    std::vector<const Key*> signers;
    for (const Key& k : signing) {
        // Stricter than init: a file named for signing that cannot sign is refused at once, rather
        // than showing up later as a missed threshold.
        if (!k.private_key)
            throw std::runtime_error("Refused to rotate the root of '" + dir +
                                     "': a --sign file holds no private key");
        signers.push_back(&k);
    }
    // Passing `prev` makes the check ask for the old root's approval too, so when root keys
    // change, `sign` needs enough of the old keys and of the new.
    sign_and_write(dir, r, signers, prev);
    return root_file(dir, r.version) + "\n" + summary(read_root(root_file(dir, r.version)));
}

std::optional<TrustRoot> newest_root(const std::string& dir) {
    const uint64_t n = newest(dir);
    if (n == 0) return std::nullopt;
    return read_root(root_file(dir, n));
}

void check_signers(const std::string& dir, const std::vector<EVP_PKEY*>& keys, bool halt,
                   const std::string& doing) {
    const std::optional<TrustRoot> r = newest_root(dir);
    // A folder without a root sets no rule on who signs, so any key passes here.
    if (!r) return;
    std::vector<Bytes> given;
    for (EVP_PKEY* k : keys) {
        const Bytes pub = *Ed25519::base64_decode(public_key_base64(k));
        // Equal keys count once: with a threshold of 2, the same key given twice makes `named` 1
        // and is refused.
        if (std::find(given.begin(), given.end(), pub) == given.end()) given.push_back(pub);
    }
    const std::vector<Bytes>& role = halt ? r->halt_keys : r->release_keys;
    const size_t named =
        static_cast<size_t>(std::count_if(given.begin(), given.end(), [&](const Bytes& k) {
            return std::find(role.begin(), role.end(), k) != role.end();
        }));
    // A halt needs a single halt key, whatever the release threshold is. Keys outside the role are
    // not refused; they just do not count.
    const size_t needed = halt ? 1 : r->release_threshold;
    if (named < needed)
        throw std::runtime_error(
            doing + ": devices under root " + std::to_string(r->version) + " would refuse it, " +
            (halt ? "the key is not one of its halt keys"
                  : std::to_string(named) + " of the keys given are among its release keys, " +
                        std::to_string(needed) + " must sign (--key, repeated)"));
}

bool is_root(const std::string& file) {
    const Bytes b = Ufile::ReadAllBytes(file);
    // The line break is part of the match, so a first line "dlaunch-root 10" does not pass. The
    // rest of the file is not checked.
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size())
        .starts_with("dlaunch-root 1\n");
}

std::string show(const std::string& file_or_dir) {
    std::error_code ec;
    // A path that is no folder is read as a root file, so any version can be shown, not only the
    // newest.
    if (!fs::is_directory(file_or_dir, ec)) return summary(read_root(file_or_dir));
    const std::string dir = file_or_dir.ends_with('/') ? file_or_dir : file_or_dir + "/";
    const uint64_t n = newest(dir);
    if (n == 0) throw std::runtime_error("Failed to show the root of '" + dir + "': it has none");
    return root_file(dir, n) + "\n" + summary(read_root(root_file(dir, n)));
}

}  // namespace dlaunch::publish::root
