/*
 * Keeps the numbered releases of a content folder under "_releases/" and answers questions about
 * them. Two counters run side by side: release numbers, which are the names of the history
 * folders, and seqs, which stand in the signed version-1 envelopes. Nothing is cached, so each
 * call lists the folder again. store_release fills a history folder, write_v1 puts a manifest and
 * its envelope live, and prune deletes what neither the live manifest nor a kept release needs.
 * Folder arguments are in the "DIR/" form, as paths are joined by concatenation.
 */
#include "publish/releases.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include "boot/eversion_hybrid.h"
#include "io/ufile.h"
#include "publish/health_history.h"
#include "publish/patches.h"
#include "publish/signing.h"
#include "publish/tracks.h"
#include "util/eutil.h"
#include "util/release_digests.h"
#include "util/release_envelope.h"

namespace dlaunch::publish {

namespace fs = std::filesystem;

namespace {

const std::string kHistory = "_releases/";

std::string manifest_name() {
    return Eversion_hybrid::fileName;
}
std::string envelope_name() {
    return Eversion_hybrid::fileName + ".sig";
}
// Takes a release number, whatever the parameter is called: "out/" and 12 give
// "out/_releases/12/".
std::string history_dir(const std::string& dir, uint64_t seq) {
    return dir + kHistory + std::to_string(seq) + "/";
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A missing envelope is nothing, a damaged one an error. If damage passed for absence, next_seq
// could hand out a seq that was already used.
std::optional<ReleaseEnvelope> read_envelope(const std::string& file) {
    if (!exists(file)) return std::nullopt;
    std::string why;
    std::optional<ReleaseEnvelope> e = ReleaseEnvelope::read(Ufile::ReadAllBytes(file), why);
    if (!e) throw std::runtime_error("Failed to read the release envelope '" + file + "': " + why);
    return e;
}

// The seqs of the history, ascending; folders that are not a seq are not releases.
std::vector<uint64_t> history(const std::string& dir) {
    std::vector<uint64_t> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir + kHistory, ec)) {
        const std::string n = d.path().filename().string();
        // At most 16 digits always fit into 64 bits, so stoull cannot overflow. Refusing a leading
        // zero gives each number one spelling, from which history_dir can rebuild the path, and
        // leaves 0 free to mean "no release".
        if (n.empty() || n.size() > 16 || n[0] == '0' ||
            !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        out.push_back(std::stoull(n));
    }
    // Sorted as numbers, so 10 follows 9. next_release takes the last one, and prune and
    // recent_manifests count back from the end.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<uint64_t> live_seq(const std::string& dir) {
    const auto e = read_envelope(dir + envelope_name());
    return e ? std::optional(e->seq) : std::nullopt;
}

// The file name serves the error text only; the bytes are what is decoded.
Eversion_hybrid read_manifest(const Bytes& bytes, const std::string& file) {
    Eversion_hybrid m;
    try {
        m.read_file(bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to read the manifest '" + file + "': " + e.what());
    }
    return m;
}

// The prefix has 10 characters, so a matching name has exactly 74, the last 64 in lower-case hex.
bool is_sha256_name(std::string_view n) {
    const std::string_view prefix = "_versionh_";
    return n.size() == prefix.size() + 64 && n.starts_with(prefix) &&
           std::all_of(n.begin() + static_cast<ptrdiff_t>(prefix.size()), n.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Spelled like the files in the folder, so that prune can compare the two directly.
std::vector<std::string> cache_names(const Bytes& manifest, const std::string& file) {
    std::vector<std::string> out;
    for (const auto& [name, md5] : module_entries(manifest, file)) out.push_back(name + "_" + md5);
    return out;
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A module file of a publish: name + "_" + 32 lower-case hex digits.
bool is_module_file(const std::string& n) {
    // The shortest match is one character, "_" and 32 digits, 34 in all. A patch file ends in its
    // extension and so never matches; prune leaves those to prune_patches.
    if (n.size() < 34 || n[n.size() - 33] != '_') return false;
    return std::all_of(n.end() - 32, n.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void require_folder(const std::string& dir, const std::string& doing) {
    // Without the "/" of the "DIR/" form, which makes a file's status "not there".
    const std::string name =
        dir.size() > 1 && dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir;
    std::error_code ec;
    // One look at the disk answers both questions below.
    const fs::file_status s = fs::status(name, ec);
    if (!fs::exists(s)) throw std::runtime_error(doing + " '" + name + "': no such folder");
    if (!fs::is_directory(s)) throw std::runtime_error(doing + " '" + name + "': not a folder");
}

// Metadata modules first, then assemblies, each in manifest order.
std::vector<std::pair<std::string, std::string>> module_entries(const Bytes& manifest,
                                                                const std::string& file) {
    const Eversion_hybrid m = read_manifest(manifest, file);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto* list : {&m.aot, &m.hotfix})
        for (const auto& f : *list) out.emplace_back(f->name, f->md5);
    return out;
}

// The result passes every seq found in the live envelope and in the history. With 7 live and 5 and
// 9 in the history it is 10, and an asked 9 is refused.
uint64_t next_seq(const std::string& dir, std::optional<uint64_t> asked) {
    const std::optional<uint64_t> live = live_seq(dir);
    // Zero stands for "no envelope seen", so a fresh folder starts at seq 1.
    uint64_t highest = live.value_or(0);
    // The version-1 envelopes the history keeps beside their releases.
    for (const uint64_t r : history(dir))
        if (const auto e = read_envelope(history_dir(dir, r) + envelope_name()))
            highest = std::max(highest, e->seq);
    if (asked) {
        if (*asked <= highest || *asked > ReleaseEnvelope::max_seq)
            throw std::runtime_error("Refused --seq " + std::to_string(*asked) + " for '" + dir +
                                     "': it must pass seq " + std::to_string(highest) +
                                     ", found there, and not pass " +
                                     std::to_string(ReleaseEnvelope::max_seq));
        // An asked seq returns before the test for a manifest without envelopes, which is how
        // --seq gets past that refusal.
        return *asked;
    }
    if (highest == 0 && exists(dir + manifest_name()))
        throw std::runtime_error(
            "Refused to sign a release in '" + dir +
            "': it holds a manifest but no release envelope or history, so the next seq is "
            "unknown (devices refuse a seq below the one they saw); give --seq N");
    if (highest >= ReleaseEnvelope::max_seq)
        throw std::runtime_error("Refused to sign a release in '" + dir + "': seq " +
                                 std::to_string(highest) + " is the last there can be");
    return highest + 1;
}

// One past the highest folder: after 3 and 5 comes 6, so gaps are not refilled. A numbered folder
// without a manifest still takes up its number.
uint64_t next_release(const std::string& dir) {
    const std::vector<uint64_t> seqs = history(dir);
    const uint64_t last = seqs.empty() ? 0 : seqs.back();
    if (last >= ReleaseEnvelope::max_seq)
        throw std::runtime_error("Refused to make a release in '" + dir + "': release " +
                                 std::to_string(last) + " is the last there can be");
    return last + 1;
}

// A manifest named by its SHA-256 is preferred to one under the plain name. A folder that is
// absent or holds neither gives nothing, and most callers then skip the release.
std::optional<std::string> release_file(const std::string& dir, uint64_t r) {
    const std::string h = history_dir(dir, r);
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(h, ec))
        if (is_sha256_name(d.path().filename().string())) return d.path().string();
    if (exists(h + manifest_name())) return h + manifest_name();
    return std::nullopt;
}

// The modules that the manifest lists must already be in the folder. One that cannot be read stops
// this before the history folder is made.
TrackEnvelope::Pointer store_release(const std::string& dir, uint64_t r, const Bytes& manifest) {
    TrackEnvelope::Pointer p{r, Eutil::sha256_bytes(manifest)};
    const std::string h = history_dir(dir, r);
    // Every file by SHA-256, read back from the folder devices download it from.
    const Eversion_hybrid m = read_manifest(manifest, h + manifest_name() + "_" + p.sha256);
    // The two lists run in parallel: the digest at an index belongs to the entry at the same
    // index.
    std::vector<ReleaseDigests::Entry> entries;
    std::vector<std::string> sha;
    for (const auto* list : {&m.aot, &m.hotfix})
        for (const auto& f : *list) {
            entries.push_back({f->name, f->md5, f->length});
            sha.push_back(Eutil::sha256_bytes(Ufile::ReadAllBytes(dir + f->name + "_" + f->md5)));
        }
    const std::string digests = ReleaseDigests::write(entries, sha);
    Ufile::tryCreatDirectory(h);
    // Written before the manifest because release_file recognises a release by its manifest. A run
    // cut short between the two writes leaves a folder that the other functions skip.
    Ufile::write_atomic(h + ReleaseDigests::file_name(Eutil::sha256_bytes(bytes_of(digests))),
                        bytes_of(digests));
    Ufile::write_atomic(h + manifest_name() + "_" + p.sha256, manifest);
    return p;
}

// Nothing when the release has no digest file. Otherwise the file must match the digest in its own
// name and the entries of the release's manifest before that digest is returned.
std::optional<std::string> release_digests(const std::string& dir, uint64_t r) {
    const std::string h = history_dir(dir, r);
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(h, ec)) {
        const std::string n = d.path().filename().string();
        if (!n.starts_with(ReleaseDigests::prefix)) continue;
        const std::string sha = n.substr(ReleaseDigests::prefix.size());
        const Bytes bytes = Ufile::ReadAllBytes(h + n);
        if (!ReleaseDigests::is_sha256(sha) || Eutil::sha256_bytes(bytes) != sha)
            throw std::runtime_error("Refused the digest file '" + h + n +
                                     "': its name is not the SHA-256 of its bytes");
        const std::optional<std::string> manifest = release_file(dir, r);
        if (!manifest)
            throw std::runtime_error("Refused the digest file '" + h + n + "': release " +
                                     std::to_string(r) + " has no manifest");
        const Eversion_hybrid m = read_manifest(Ufile::ReadAllBytes(*manifest), *manifest);
        // Built in the same order as in store_release, metadata modules before assemblies.
        std::vector<ReleaseDigests::Entry> entries;
        for (const auto* list : {&m.aot, &m.hotfix})
            for (const auto& f : *list) entries.push_back({f->name, f->md5, f->length});
        std::string why;
        if (!ReleaseDigests::read(bytes, entries, why))
            throw std::runtime_error("Refused the digest file '" + h + n +
                                     "': it does not match the manifest '" + *manifest +
                                     "': " + why);
        return sha;
    }
    return std::nullopt;
}

void write_v1(const std::string& dir, const Bytes& manifest, EVP_PKEY* key, uint64_t seq,
              int32_t expires_in_days, std::optional<uint64_t> r) {
    // The days are widened before multiplying: 30 days are 2592000 seconds, but from 24856 days on
    // the product would no longer fit 32 bits.
    const std::string lines = ReleaseEnvelope::lines_to_sign(
        seq, now_utc_s() + int64_t{expires_in_days} * 86400, Eutil::sha256_bytes(manifest));
    // The signature covers exactly these lines, and through the SHA-256 in them the manifest's
    // bytes.
    const std::string envelope = ReleaseEnvelope::write(lines, sign(key, bytes_of(lines)));
    Ufile::write_atomic(dir + manifest_name(), manifest);
    // Goes before the live envelope, so a seq that devices can see is already on record in the
    // history for next_seq.
    if (r) Ufile::write_atomic(history_dir(dir, *r) + envelope_name(), bytes_of(envelope));
    Ufile::write_atomic(dir + envelope_name(), bytes_of(envelope));
}

std::string list_releases(const std::string& dir) {
    require_folder(dir, "Failed to list the releases of");
    const std::string live_file = dir + manifest_name();
    const std::string live =
        exists(live_file) ? Eutil::sha256_bytes(Ufile::ReadAllBytes(live_file)) : std::string();
    std::string out;
    for (const uint64_t r : history(dir)) {
        const std::optional<std::string> file = release_file(dir, r);
        if (!file) continue;
        const Bytes bytes = Ufile::ReadAllBytes(*file);
        const Eversion_hybrid m = read_manifest(bytes, *file);
        // The date is the manifest file's last write time, converted from the file clock to the
        // system clock. It is not stored in the release, so a copy of the folder may show other
        // dates.
        const auto at = std::chrono::file_clock::to_sys(fs::last_write_time(*file));
        const int64_t date =
            std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        out += std::to_string(r) + " " + ReleaseEnvelope::utc_text(date) + " " + m.version_api;
        for (const std::string& n : cache_names(bytes, *file)) out += " " + n;
        // Live is decided by content, not by number: two releases with identical manifests are
        // both marked.
        if (Eutil::sha256_bytes(bytes) == live) out += " live";
        out += '\n';
    }
    for (const std::string& t : health::track_names(dir)) {
        const std::optional<TrackEnvelope> e = read_track(dir, t);
        out += "track " + t + " seq " + std::to_string(e->seq) + " expires " +
               ReleaseEnvelope::utc_text(e->expires) + " release " +
               std::to_string(e->release.release) + " rollout " + percent_text(e->rollout);
        // Only an envelope that carries a base shows one; publish sets it for a staged release.
        if (e->base) out += " base " + std::to_string(e->base->release);
        out += '\n';
    }
    return out;
}

// Works in two halves: first it settles which releases and module files stay, then it deletes
// modules, patches and history folders in that order. Returns a line for each thing removed.
std::string prune(const std::string& dir, int32_t keep) {
    if (keep < 0) throw std::runtime_error("Refused to prune '" + dir + "': a negative --keep");
    require_folder(dir, "Refused to prune");
    const std::vector<uint64_t> seqs = history(dir);
    const std::string live_file = dir + manifest_name();
    const std::string live =
        exists(live_file) ? Eutil::sha256_bytes(Ufile::ReadAllBytes(live_file)) : std::string();
    // What a track names and what "_versionh" holds, and `keep` others to roll back to.
    std::set<uint64_t> kept = named_releases(dir);
    // The live manifest has no release number of its own, so it is matched by hash, and every
    // release with those bytes stays.
    for (const uint64_t r : seqs)
        if (const auto f = release_file(dir, r);
            f && Eutil::sha256_bytes(Ufile::ReadAllBytes(*f)) == live)
            kept.insert(r);
    // Counts back from the newest release, and one that is kept already does not use up the
    // allowance. With releases 1 to 6, 5 kept and a keep of 2, it adds 6 and 4, and 1 to 3 go.
    for (size_t i = seqs.size(), others = 0; i-- > 0 && others < static_cast<size_t>(keep);)
        if (kept.insert(seqs[i]).second) ++others;

    // Everything read before anything is deleted: a manifest that cannot be read stops it all.
    std::set<std::string> needed;
    // The live manifest may belong to no release, as after a publish without a key, so its files
    // are added on their own.
    if (exists(live_file))
        for (const std::string& n : cache_names(Ufile::ReadAllBytes(live_file), live_file))
            needed.insert(n);
    for (const uint64_t r : kept) {
        const std::optional<std::string> f = release_file(dir, r);
        if (!f) continue;
        for (const std::string& n : cache_names(Ufile::ReadAllBytes(*f), *f)) needed.insert(n);
    }
    std::string removed;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir, ec)) {
        const std::string n = d.path().filename().string();
        // Only names shaped like a module file are candidates; the manifest, indexes and other
        // files pass untouched.
        if (!d.is_regular_file() || !is_module_file(n) || needed.count(n)) continue;
        Ufile::del(dir + n);
        removed += n + '\n';
    }
    // Has to follow the module deletions, since a patch goes when its base or target is missing
    // from the folder.
    removed += prune_patches(dir);
    // History folders go last, so a run that fails earlier leaves them for the next prune to find.
    for (const uint64_t seq : seqs) {
        if (kept.count(seq)) continue;
        fs::remove_all(history_dir(dir, seq), ec);
        if (ec)
            throw std::runtime_error("Failed to remove '" + history_dir(dir, seq) +
                                     "': " + ec.message());
        removed += kHistory + std::to_string(seq) + "/\n";
    }
    return removed;
}

// The live manifest comes first, then the newest releases, then those that tracks name, which may
// be older than the depth reaches.
std::vector<Bytes> recent_manifests(const std::string& dir, int32_t depth) {
    std::vector<Bytes> out;
    auto add = [&out](const std::string& file) {
        if (!exists(file)) return;
        Bytes b = Ufile::ReadAllBytes(file);
        // Compares whole contents, as the live manifest is often the newest release's too and
        // should be decoded once only.
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
    };
    add(dir + manifest_name());
    const std::vector<uint64_t> seqs = history(dir);
    // Counts folders, with or without a manifest: releases 3, 4 and 7 at depth 2 give 7 and 4. A
    // negative depth counts as 0.
    for (size_t i = seqs.size(), n = 0; i-- > 0 && n < static_cast<size_t>(std::max(depth, 0)); ++n)
        if (const auto f = release_file(dir, seqs[i])) add(*f);
    for (const uint64_t r : named_releases(dir))
        if (const auto f = release_file(dir, r)) add(*f);
    return out;
}

// Looks at the leading text only; whether the rest is well formed shows when envelope_fields reads
// it.
bool is_envelope(const std::string& file) {
    const Bytes b = Ufile::ReadAllBytes(file);
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size())
        .starts_with("dlaunch-release");
}

std::string envelope_fields(const std::string& file) {
    const auto e = read_envelope(file);
    // Here a missing file is an error, because the caller asked for this very envelope.
    if (!e) throw std::runtime_error("Failed to read the release envelope '" + file + "': missing");
    return "seq " + std::to_string(e->seq) + "\nexpires " + ReleaseEnvelope::utc_text(e->expires) +
           "\nsha256 " + e->sha256 + "\n";
}

}  // namespace dlaunch::publish
