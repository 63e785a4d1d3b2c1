#include "publish/releases.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include "boot/eversion_hybrid.h"
#include "io/ufile.h"
#include "publish/patches.h"
#include "publish/signing.h"
#include "util/eutil.h"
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
std::string history_dir(const std::string& dir, uint64_t seq) {
    return dir + kHistory + std::to_string(seq) + "/";
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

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
        if (n.empty() || n.size() > 16 || n[0] == '0' ||
            !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        out.push_back(std::stoull(n));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The history commands work on a folder that is there: a mistyped --out must not read as a
// folder without releases.
void require_folder(const std::string& dir, const std::string& doing) {
    // Without the "/" of the "DIR/" form, which makes a file's status "not there".
    const std::string name =
        dir.size() > 1 && dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir;
    std::error_code ec;
    const fs::file_status s = fs::status(name, ec);
    if (!fs::exists(s)) throw std::runtime_error(doing + " '" + name + "': no such folder");
    if (!fs::is_directory(s)) throw std::runtime_error(doing + " '" + name + "': not a folder");
}

std::optional<uint64_t> live_seq(const std::string& dir) {
    const auto e = read_envelope(dir + envelope_name());
    return e ? std::optional(e->seq) : std::nullopt;
}

Eversion_hybrid read_manifest(const Bytes& bytes, const std::string& file) {
    Eversion_hybrid m;
    try {
        m.read_file(bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to read the manifest '" + file + "': " + e.what());
    }
    return m;
}

std::vector<std::string> cache_names(const Eversion_hybrid& m) {
    std::vector<std::string> out;
    for (const auto* list : {&m.aot, &m.hotfix})
        for (const auto& f : *list) out.push_back(f->name + "_" + f->md5);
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
    if (n.size() < 34 || n[n.size() - 33] != '_') return false;
    return std::all_of(n.end() - 32, n.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

uint64_t next_seq(const std::string& dir, std::optional<uint64_t> asked) {
    uint64_t highest = 0;
    if (const auto live = live_seq(dir)) highest = *live;
    for (const uint64_t s : history(dir)) highest = std::max(highest, s);
    if (asked) {
        if (*asked <= highest || *asked > ReleaseEnvelope::max_seq)
            throw std::runtime_error("Refused --seq " + std::to_string(*asked) + " for '" + dir +
                                     "': it must pass seq " + std::to_string(highest) +
                                     ", found there, and not pass " +
                                     std::to_string(ReleaseEnvelope::max_seq));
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

void write_release(const std::string& dir, const Bytes& manifest, EVP_PKEY* key, uint64_t seq,
                   int32_t expires_in_days) {
    const std::string lines = ReleaseEnvelope::lines_to_sign(
        seq, now_utc_s() + int64_t{expires_in_days} * 86400, Eutil::sha256_bytes(manifest));
    const std::string envelope = ReleaseEnvelope::write(lines, sign(key, bytes_of(lines)));
    const std::string h = history_dir(dir, seq);
    Ufile::tryCreatDirectory(h);
    Ufile::write_atomic(h + manifest_name(), manifest);
    Ufile::write_atomic(h + envelope_name(), bytes_of(envelope));
    Ufile::write_atomic(dir + envelope_name(), bytes_of(envelope));
}

std::string list_releases(const std::string& dir) {
    require_folder(dir, "Failed to list the releases of");
    const std::optional<uint64_t> live = live_seq(dir);
    std::string out;
    for (const uint64_t seq : history(dir)) {
        const std::string h = history_dir(dir, seq);
        const auto e = read_envelope(h + envelope_name());
        if (!e) continue;
        const Eversion_hybrid m =
            read_manifest(Ufile::ReadAllBytes(h + manifest_name()), h + manifest_name());
        const auto written = fs::last_write_time(h + envelope_name());
        const auto at = std::chrono::file_clock::to_sys(written);
        const int64_t date =
            std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        out += std::to_string(seq) + " " + ReleaseEnvelope::utc_text(date) + " expires " +
               ReleaseEnvelope::utc_text(e->expires) + " " + m.version_api;
        for (const std::string& n : cache_names(m)) out += " " + n;
        if (live && *live == seq) out += " live";
        out += '\n';
    }
    return out;
}

uint64_t rollback(const std::string& dir, uint64_t to, EVP_PKEY* key, int32_t expires_in_days) {
    require_folder(dir, "Refused to roll back to release " + std::to_string(to) + " in");
    const std::string file = history_dir(dir, to) + manifest_name();
    if (!exists(file))
        throw std::runtime_error("Refused to roll back to release " + std::to_string(to) + ": '" +
                                 file + "' is not there");
    const Bytes manifest = Ufile::ReadAllBytes(file);
    std::string missing;
    for (const std::string& n : cache_names(read_manifest(manifest, file)))
        if (!exists(dir + n)) missing += " " + n;
    if (!missing.empty())
        throw std::runtime_error("Refused to roll back to release " + std::to_string(to) +
                                 ": its module files are gone from '" + dir + "':" + missing);
    const uint64_t seq = next_seq(dir, std::nullopt);
    Ufile::write_atomic(dir + manifest_name(), manifest);
    write_release(dir, manifest, key, seq, expires_in_days);
    return seq;
}

uint64_t resign(const std::string& dir, EVP_PKEY* key, int32_t expires_in_days) {
    require_folder(dir, "Refused to re-sign");
    const std::string file = dir + manifest_name();
    if (!exists(file))
        throw std::runtime_error("Refused to re-sign '" + dir + "': it has no manifest");
    const Bytes manifest = Ufile::ReadAllBytes(file);
    read_manifest(manifest, file);
    const uint64_t seq = next_seq(dir, std::nullopt);
    write_release(dir, manifest, key, seq, expires_in_days);
    return seq;
}

std::string prune(const std::string& dir, int32_t keep) {
    if (keep < 0) throw std::runtime_error("Refused to prune '" + dir + "': a negative --keep");
    require_folder(dir, "Refused to prune");
    std::vector<uint64_t> seqs = history(dir);
    const std::optional<uint64_t> live = live_seq(dir);
    // The live release, and `keep` others to roll back to.
    std::set<uint64_t> kept;
    if (live) kept.insert(*live);
    for (size_t i = seqs.size(), others = 0; i-- > 0 && others < static_cast<size_t>(keep);)
        if (kept.insert(seqs[i]).second) ++others;

    // Everything read before anything is deleted: a manifest that cannot be read stops it all.
    std::set<std::string> needed;
    if (exists(dir + manifest_name()))
        for (const std::string& n : cache_names(
                 read_manifest(Ufile::ReadAllBytes(dir + manifest_name()), dir + manifest_name())))
            needed.insert(n);
    for (const uint64_t seq : kept) {
        const std::string f = history_dir(dir, seq) + manifest_name();
        if (!exists(f)) continue;
        for (const std::string& n : cache_names(read_manifest(Ufile::ReadAllBytes(f), f)))
            needed.insert(n);
    }
    std::string removed;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(dir, ec)) {
        const std::string n = d.path().filename().string();
        if (!d.is_regular_file() || !is_module_file(n) || needed.count(n)) continue;
        Ufile::del(dir + n);
        removed += n + '\n';
    }
    removed += prune_patches(dir);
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

std::vector<Bytes> recent_manifests(const std::string& dir, int32_t depth) {
    std::vector<Bytes> out;
    auto add = [&out](const std::string& file) {
        if (!exists(file)) return;
        Bytes b = Ufile::ReadAllBytes(file);
        if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
    };
    add(dir + manifest_name());
    const std::vector<uint64_t> seqs = history(dir);
    for (size_t i = seqs.size(), n = 0; i-- > 0 && n < static_cast<size_t>(std::max(depth, 0)); ++n)
        add(history_dir(dir, seqs[i]) + manifest_name());
    return out;
}

bool is_envelope(const std::string& file) {
    const Bytes b = Ufile::ReadAllBytes(file);
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size())
        .starts_with("dlaunch-release");
}

std::string envelope_fields(const std::string& file) {
    const auto e = read_envelope(file);
    if (!e) throw std::runtime_error("Failed to read the release envelope '" + file + "': missing");
    return "seq " + std::to_string(e->seq) + "\nexpires " + ReleaseEnvelope::utc_text(e->expires) +
           "\nsha256 " + e->sha256 + "\n";
}

}  // namespace dlaunch::publish
