/*
 * Moves the tracks of a content folder from release to release by writing signed envelopes, each
 * with a higher seq than the last. rollout, halt_staged, promote and rollback work out the next
 * candidate, share and base, then hand them to point_track, which prepares what devices will need
 * and writes the envelope last. A halt by a halt key (narrow_track) and resign instead alter a
 * copy of the current envelope and go straight to write_envelope. The shared state is the folder
 * itself, so a track is changed under its TrackLock, from an envelope read after the lock was
 * taken.
 */
#include "publish/tracks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "boot/eversion_hybrid.h"
#include "engine/elf_image.h"
#include "io/ufile.h"
#include "publish/health_history.h"
#include "publish/patches.h"
#include "publish/releases.h"
#include "publish/root.h"
#include "publish/signing.h"
#include "util/eutil.h"
#include "util/release_envelope.h"

namespace dlaunch::publish {

namespace fs = std::filesystem;

namespace {

// What launchers accept by default (max_signature_bytes): an envelope past it reaches no one.
constexpr size_t kMaxEnvelopeBytes = 4096;
const std::string kTracks = "_tracks/";
const std::string kHistory = "_history/tracks/";

// Does not throw: a path that cannot be examined counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A view, not a copy: the string must live as long as the span is used. A temporary is fine as an
// argument, since it lasts to the end of the full expression.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

int64_t now_utc_s() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string envelope_file(const std::string& dir, const std::string& track) {
    return dir + kTracks + track + ".sig";
}

// A missing file gives nothing, but an empty one gives an empty string; rollback treats both as
// having no game.
std::optional<std::string> one_line_file(const std::string& file) {
    if (!exists(file)) return std::nullopt;
    const Bytes b = Ufile::ReadAllBytes(file);
    std::string s(b.begin(), b.end());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Twelve hex digits of the hash are enough for a reader to tell releases apart; the envelope
// itself carries all of them.
std::string pointer_text(const TrackEnvelope::Pointer& p) {
    return "release " + std::to_string(p.release) + " (" + p.sha256.substr(0, 12) + ")";
}

// The module files a release lists, as the patch index sees them.
void add_files(std::set<EarlierFile>& out, const std::string& file) {
    // The set merges files shared between releases, so callers can add one release after another.
    for (const auto& [name, md5] : module_entries(Ufile::ReadAllBytes(file), file))
        out.insert({name, md5});
}

void refuse_track_name(const std::string& track) {
    if (!TrackEnvelope::valid_track(track))
        throw std::runtime_error("Refused the track name '" + track +
                                 "': 1 to 32 of a-z 0-9 _ -, starting with a letter or digit");
}

// The next envelope's seq after `current`.
uint64_t next_track_seq(const std::optional<TrackEnvelope>& current, const std::string& track) {
    // A track's first envelope is 1. At the largest number the move is refused, as no higher seq
    // would be left to outrank the current one.
    if (!current) return 1;
    if (current->seq >= TrackEnvelope::max_number)
        throw std::runtime_error("Refused to move track " + track + ": seq " +
                                 std::to_string(current->seq) + " is the last there can be");
    return current->seq + 1;
}

// The lines naming the digest files of e's candidate and base, for releases that have one.
void add_digest_lines(const std::string& dir, TrackEnvelope& e) {
    // An envelope copied from the current one (resign) already has these lines, so they are
    // dropped first; otherwise they would appear twice, or name a digest file that is no longer
    // there.
    std::erase_if(e.extensions,
                  [](const auto& x) { return x.first == "digests" || x.first == "base_digests"; });
    if (const auto sha = release_digests(dir, e.release.release))
        e.extensions.emplace_back("digests", *sha);
    if (e.base)
        if (const auto sha = release_digests(dir, e.base->release))
            e.extensions.emplace_back("base_digests", *sha);
}

// Signs `e` (by `key` on the first sig line, by each co-signer on a keyed one), checks that it
// reads back as launchers read it, and writes it atomically.
void write_envelope(const std::string& dir, TrackEnvelope e, EVP_PKEY* key,
                    const std::vector<EVP_PKEY*>& co_signers = {}) {
    // Made once, so that each signature covers the same bytes.
    const std::string lines = e.lines_to_sign();
    std::string text = TrackEnvelope::write(lines, sign(key, bytes_of(lines)));
    for (EVP_PKEY* k : co_signers)
        text += "sig " + public_key_base64(k) + " " +
                Eutil::base64_bytes(sign(k, bytes_of(lines))) + "\n";
    const std::string file = envelope_file(dir, e.track);
    std::string why;
    // Read back before anything is written, so an envelope that is malformed or too long leaves
    // the live one in place.
    if (!TrackEnvelope::read(bytes_of(text), kMaxEnvelopeBytes, why))
        throw std::runtime_error("Refused to write the track envelope '" + file + "': " + why);
    Ufile::tryCreatDirectory(dir + kTracks);
    // The history first: a live envelope always has its copy, whose time is when it was written
    // (the automatic halt counts from it, the dashboard marks it).
    const std::string history = dir + kHistory + e.track + "/";
    std::error_code ec;
    fs::create_directories(history, ec);
    if (ec)
        throw std::runtime_error("Failed to create the folder '" + history + "': " + ec.message());
    Ufile::write_atomic(history + std::to_string(e.seq) + ".sig", bytes_of(text));
    // If a run stops before this line, the live envelope keeps its old seq; the next run works out
    // the same number again and writes the history copy anew.
    Ufile::write_atomic(file, bytes_of(text));
}

// Gives a line such as "track beta seq 5: release 9 (...) at 10%, the others on release 8 (...),
// expires ...".
std::string envelope_summary(const TrackEnvelope& e) {
    std::string s = "track " + e.track + " seq " + std::to_string(e.seq) + ": " +
                    pointer_text(e.release) + " at " + percent_text(e.rollout);
    if (e.base) s += ", the others on " + pointer_text(*e.base);
    if (e.optional_update()) s += ", an optional update";
    return s + ", expires " + ReleaseEnvelope::utc_text(e.expires) + "\n";
}

// The manifest of release R with its module files all in the folder, or a refusal.
Bytes complete_release(const std::string& dir, uint64_t r, const std::string& doing) {
    const std::optional<std::string> file = release_file(dir, r);
    if (!file)
        throw std::runtime_error(doing + ": '" + dir + "_releases/" + std::to_string(r) +
                                 "/' holds no manifest, so release " + std::to_string(r) +
                                 " is not there");
    const Bytes manifest = Ufile::ReadAllBytes(*file);
    // Gathered over the whole manifest, so one refusal names every missing file.
    std::string missing;
    for (const auto& [name, md5] : module_entries(manifest, *file))
        if (!exists(dir + name + "_" + md5)) missing += " " + name + "_" + md5;
    if (!missing.empty())
        throw std::runtime_error(doing + ": its module files are gone from '" + dir +
                                 "':" + missing);
    return manifest;
}

// The patches towards release R's files from what devices may hold.
std::string patch_towards(const std::string& dir, const Bytes& manifest, const std::string& file,
                          int32_t depth) {
    // A depth of 0 or less turns patches off, and the report is then empty.
    if (depth <= 0) return {};
    std::vector<Bytes> containers;
    std::vector<std::pair<std::string, std::string>> entries = module_entries(manifest, file);
    // Needed for correctness, not speed: `files` keeps pointers to the elements, and a vector that
    // regrew would leave them dangling.
    containers.reserve(entries.size());
    std::vector<NewFile> files;
    for (const auto& [name, md5] : entries) {
        containers.push_back(Ufile::ReadAllBytes(dir + name + "_" + md5));
        files.push_back({name, md5, &containers.back()});
    }
    const PatchPlan plan = plan_patches(dir, earlier_files(dir, depth), files);
    write_patch_files(dir, plan);
    return plan.report;
}

}  // namespace

// Turns a percentage with at most two decimals into hundredths of a percent without floating
// point, so no share is rounded. "12.5" gives 1200 + 50 = 1250, and "0.05" gives 5.
std::optional<uint32_t> basis_points(std::string_view percent) {
    const size_t dot = percent.find('.');
    const std::string_view whole = percent.substr(0, dot);
    const std::string_view frac =
        dot == std::string_view::npos ? std::string_view() : percent.substr(dot + 1);
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Refuses ".5", "5.", signs, spaces and a third decimal. At most three whole digits also keeps
    // the sum far from overflowing.
    if (whole.empty() || whole.size() > 3 || !digits(whole) || !digits(frac) || frac.size() > 2 ||
        (dot != std::string_view::npos && frac.empty()))
        return std::nullopt;
    uint32_t bp = 0;
    for (const char c : whole) bp = bp * 10 + static_cast<uint32_t>(c - '0');
    bp *= 100;
    // A missing decimal counts as zero; the first is worth ten and the second one, so ".5" and
    // ".50" come to the same.
    for (size_t i = 0; i < 2; ++i)
        bp += (i < frac.size() ? static_cast<uint32_t>(frac[i] - '0') : 0) * (i == 0 ? 10 : 1);
    if (bp > TrackEnvelope::full_rollout) return std::nullopt;
    return bp;
}

// The inverse of basis_points, without trailing zeros: 1250 gives "12.5%", 500 gives "5%", and 5
// gives "0.05%", the tens digit being printed even when it is zero.
std::string percent_text(uint32_t bp) {
    std::string s = std::to_string(bp / 100);
    if (bp % 100) {
        s += '.' + std::to_string(bp % 100 / 10);
        if (bp % 10) s += std::to_string(bp % 10);
    }
    return s + "%";
}

// Waits until no other process holds the track. The lock is advisory: it holds back only code that
// takes it too. It rests on the open descriptor, not on the file's presence, so the ".lock" file
// can stay behind.
TrackLock::TrackLock(const std::string& dir, const std::string& track) {
    Ufile::tryCreatDirectory(dir + kTracks);
    const std::string file = dir + kTracks + track + ".lock";
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor and with it
    // the lock.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("Failed to open the lock '" + file + "': " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
        // A signal during the wait is no failure; the call is simply made again.
        if (errno == EINTR) continue;
        // Saved because close may change errno. The close is done by hand since a constructor that
        // throws does not run the destructor.
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("Failed to lock '" + file + "': " + std::strerror(err));
    }
}

TrackLock::~TrackLock() {
    ::close(fd_);  // releases the lock
}

std::optional<TrackEnvelope> read_track(const std::string& dir, const std::string& track) {
    const std::string file = envelope_file(dir, track);
    std::optional<TrackEnvelope> e = health::read_envelope_file(file);
    // The file name is not signed but the track inside is, so an envelope copied under another
    // track's name is refused here.
    if (e && e->track != track)
        throw std::runtime_error("Failed to read the track envelope '" + file +
                                 "': it names the track " + e->track);
    return e;
}

// What a device outside the staged share gets: the base while there is one, else the release
// itself. The result refers into `e`, so `e` must outlive it.
const TrackEnvelope::Pointer& for_everyone(const TrackEnvelope& e) {
    return e.base ? *e.base : e.release;
}

// Both sides of a staged track count, as devices are on either one.
std::set<uint64_t> named_releases(const std::string& dir) {
    std::set<uint64_t> out;
    for (const std::string& t : health::track_names(dir)) {
        const std::optional<TrackEnvelope> e = read_track(dir, t);
        out.insert(e->release.release);
        if (e->base) out.insert(e->base->release);
    }
    return out;
}

// Also tells whether the folder uses tracks: point_track writes the file on the first pointing,
// and rollback falls back to the version-1 form when it is missing or empty.
std::optional<std::string> stored_game(const std::string& dir) {
    return one_line_file(dir + "_releases/game");
}

std::optional<std::string> stored_target(const std::string& dir) {
    return one_line_file(dir + "_releases/target");
}

std::string platform_folder(const std::string& dir) {
    // The final slash is cut first, because the file name of a path ending in one is empty:
    // "content/linux/" must give "linux".
    fs::path p(dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir);
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    return (ec ? p : absolute).lexically_normal().filename().string();
}

namespace {

void check_signers(const std::string& dir, const Signer& signer, const std::string& doing) {
    // Co-signers count towards the release threshold just as the main key does.
    std::vector<EVP_PKEY*> keys = {signer.key};
    keys.insert(keys.end(), signer.co_signers.begin(), signer.co_signers.end());
    root::check_signers(dir, keys, signer.halt_key, doing);
}

}  // namespace

// Builds and publishes the envelope that follows `current`. It takes no lock itself: the caller
// must hold the track's TrackLock and have read `current` under it, or two runs could use the same
// seq. Writes go in the order devices depend on them: patch index, version-1 files, stored names,
// and the envelope last.
std::string point_track(const std::string& dir, const std::optional<TrackEnvelope>& current,
                        const Pointing& next, const Signer& signer) {
    refuse_track_name(next.track);
    check_signers(dir, signer, "Refused to sign the next envelope of track " + next.track);
    if (!TrackEnvelope::valid_game(signer.game))
        throw std::runtime_error("Refused the game name '" + signer.game +
                                 "': 1 to 64 of a-z 0-9 . _ -");
    TrackEnvelope e;
    e.game = signer.game;
    e.pf = platform_folder(dir);
    e.target = signer.target;
    e.track = next.track;
    e.seq = next_track_seq(current, next.track);
    // The expiry depends on whether the release is staged, unless the signer gives the days.
    const int32_t days = signer.expires_in_days.value_or(
        next.rollout < TrackEnvelope::full_rollout ? kStagedExpiryDays : kExpiryDays);
    e.expires = now_utc_s() + int64_t{days} * 86400;
    e.release = next.candidate;
    e.rollout = next.rollout;
    // A full rollout drops the base, even one passed in. Without a base there is nothing to fall
    // back to, which is why rollout refuses such a track afterwards.
    if (next.rollout < TrackEnvelope::full_rollout) e.base = next.base;
    // A given value wins, an empty one clearing what was there; with none given, the current
    // envelope's setting is carried on, so changing only the share does not alter it.
    e.set_update(signer.update ? *signer.update
                 : current     ? current->extension(TrackEnvelope::update_key).value_or("")
                               : "");
    add_digest_lines(dir, e);

    // Devices on the old envelope and on the new one both find their patches.
    std::set<uint64_t> named = named_releases(dir);
    named.insert(e.release.release);
    if (e.base) named.insert(e.base->release);
    std::set<EarlierFile> targets;
    for (const uint64_t r : named)
        if (const auto f = release_file(dir, r)) add_files(targets, *f);
    // The live manifest may belong to a release that no track names.
    if (exists(dir + Eversion_hybrid::fileName))
        add_files(targets, dir + Eversion_hybrid::fileName);
    write_patch_index(dir, targets);

    std::string out;
    // Launchers that read no track follow production's release for everyone. With release 9 staged
    // at 10% over 8, "_versionh" stays at 8 and moves to 9 only at full rollout.
    if (next.track == kProduction) {
        const TrackEnvelope::Pointer& all = for_everyone(e);
        const std::string live = dir + Eversion_hybrid::fileName;
        // When the live manifest already has the right hash and its envelope is there, nothing is
        // rewritten and no version-1 seq is used up.
        const bool same = exists(live + ".sig") && exists(live) &&
                          Eutil::sha256_bytes(Ufile::ReadAllBytes(live)) == all.sha256;
        if (!same) {
            const std::optional<std::string> file = release_file(dir, all.release);
            if (!file)
                throw std::runtime_error("Refused to point track production at release " +
                                         std::to_string(all.release) + ": its manifest is gone");
            const Bytes manifest = Ufile::ReadAllBytes(*file);
            // The version-1 envelope counts its own seq, apart from the track's.
            const uint64_t seq = next_seq(dir, signer.v1_seq);
            write_v1(dir, manifest, signer.key, seq, signer.expires_in_days.value_or(kExpiryDays),
                     all.release);
            out += "_versionh.sig seq " + std::to_string(seq) + ": " + pointer_text(all) +
                   " for launchers without a track\n";
        }
    }
    if (!stored_game(dir)) {
        Ufile::tryCreatDirectory(dir + "_releases/");
        // The target goes before the game because the test above looks only at the game: a run cut
        // short between the two writes does both again next time.
        Ufile::write_atomic(dir + "_releases/target", bytes_of(e.target + "\n"));
        Ufile::write_atomic(dir + "_releases/game", bytes_of(e.game + "\n"));
    }
    write_envelope(dir, e, signer.key, signer.co_signers);
    return out + envelope_summary(e);
}

// The halt a halt key may sign: `current` again under the next seq, its expiry and everything
// else kept, at rollout 0, naming the SHA-256 of `current`'s file, which is kept first as
// "_tracks/NAME.narrows.sig" for devices that never had it.
std::string narrow_track(const std::string& dir, const TrackEnvelope& current, EVP_PKEY* key) {
    // Checked against the halt keys alone; a release key that is not also a halt key does not
    // pass.
    root::check_signers(dir, {key}, true, "Refused to halt track " + current.track);
    const std::string file = envelope_file(dir, current.track);
    // The exact bytes matter: they are hashed below and kept under another name, and the two must
    // match. They are read now because write_envelope replaces this file.
    const Bytes whole = Ufile::ReadAllBytes(file);
    TrackEnvelope e = current;
    e.seq = next_track_seq(current, current.track);
    e.rollout = 0;
    // An older line is dropped first, so the envelope names one predecessor.
    std::erase_if(e.extensions, [](const auto& kv) { return kv.first == "narrows"; });
    e.extensions.emplace_back("narrows", Eutil::sha256_bytes(whole));
    Ufile::write_atomic(dir + kTracks + current.track + ".narrows.sig", whole);
    write_envelope(dir, e, key);
    return envelope_summary(e);
}

std::string rollout(const std::string& dir, const std::string& track, uint32_t bp,
                    const Signer& signer) {
    const std::string doing = (bp == 0 ? "Refused to halt track " : "Refused to roll out track ") +
                              track + " in '" + dir + "'";
    // Cuts the folder off the message, since require_folder is given it separately: "Refused to
    // halt track beta in 'c/'" becomes "Refused to halt track beta in".
    require_folder(dir, doing.substr(0, doing.find(" in '")) + " in");
    refuse_track_name(track);
    // Only the share can change here, and that needs a base for the devices left out of it. Run
    // before the lock and again after it.
    auto check = [&](const std::optional<TrackEnvelope>& e) {
        if (!e) throw std::runtime_error(doing + ": it has no envelope");
        if (!e->base)
            throw std::runtime_error(doing + ": it gives " + pointer_text(e->release) +
                                     " to everyone, with no base to keep the others on; go "
                                     "back with rollback --to R, or publish a new release");
    };
    check(read_track(dir, track));  // before the lock creates anything
    const TrackLock lock(dir, track);
    // Read again, because another run may have moved the track while this one waited.
    const std::optional<TrackEnvelope> current = read_track(dir, track);
    check(current);
    if (signer.halt_key) {
        // A halt key may only take a share above 0 down to 0; raising it, or halting twice, needs
        // the release keys.
        if (bp != 0 || current->rollout == 0)
            throw std::runtime_error(doing + ": a halt key only halts a staged release");
        return narrow_track(dir, *current, signer.key);
    }
    Signer s = signer;
    // Taken from the envelope, so a change of share cannot change the game or target, whatever the
    // caller passed.
    s.game = current->game;
    s.target = current->target;
    if (!s.expires_in_days) s.expires_in_days = kStagedExpiryDays;
    return point_track(dir, current, {track, current->release, bp, current->base}, s);
}

std::optional<std::string> halt_staged(const std::string& dir, const std::string& track,
                                       const TrackEnvelope::Pointer& candidate,
                                       const Signer& signer) {
    refuse_track_name(track);
    const TrackLock lock(dir, track);
    const std::optional<TrackEnvelope> current = read_track(dir, track);
    // The candidate is compared under the lock, so a halt decided on release 9 does not stop a
    // release 10 that took its place meanwhile. Nothing is returned, and nothing signed, when
    // there is no longer such a rollout to stop.
    if (!current || !current->base || current->rollout == 0 || !(current->release == candidate))
        return std::nullopt;
    if (signer.halt_key) return narrow_track(dir, *current, signer.key);
    Signer s = signer;
    s.game = current->game;
    s.target = current->target;
    if (!s.expires_in_days) s.expires_in_days = kStagedExpiryDays;
    return point_track(dir, current, {track, current->release, 0, current->base}, s);
}

// Walks the history back from e's seq while the copies name the same candidate, and returns the
// file time of the oldest in that unbroken run. If seq 4 names release 8 and 5 to 7 name release
// 9, seq 7 gives the time of 5: changes of share do not restart the clock.
std::optional<int64_t> candidate_since(const std::string& dir, const TrackEnvelope& e) {
    std::optional<int64_t> since;
    for (uint64_t seq = e.seq; seq >= 1; --seq) {
        const std::string file = dir + kHistory + e.track + "/" + std::to_string(seq) + ".sig";
        struct stat st {};
        // A gap ends the walk, and if e's own copy is missing the result is nothing.
        if (::stat(file.c_str(), &st) != 0) break;
        std::string why;
        const std::optional<TrackEnvelope> h =
            TrackEnvelope::read(Ufile::ReadAllBytes(file), kMaxEnvelopeBytes, why);
        if (!h || h->seq != seq || !(h->release == e.release)) break;
        since = static_cast<int64_t>(st.st_mtime);
    }
    return since;
}

std::string promote(const std::string& dir, const std::string& from, const std::string& to,
                    bool candidate, uint32_t bp, const Signer& signer, int32_t patch_depth) {
    const std::string doing =
        "Refused to promote track " + from + " to " + to + " in '" + dir + "'";
    require_folder(dir, doing.substr(0, doing.find(" in '")) + " in");
    refuse_track_name(from);
    refuse_track_name(to);
    if (from == to) throw std::runtime_error(doing + ": they are one track");
    const std::optional<TrackEnvelope> source = read_track(dir, from);
    if (!source) throw std::runtime_error(doing + ": " + from + " has no envelope");
    // Copied, not referred to: the source track is not locked, and the choice must stay the same
    // to the end.
    const TrackEnvelope::Pointer pick = candidate ? source->release : for_everyone(*source);
    auto check = [&](const std::optional<TrackEnvelope>& e) {
        // A full rollout needs nothing of the target track, which may not exist yet. A staged one
        // needs a release to leave the others on, and a different one.
        if (bp == TrackEnvelope::full_rollout) return;
        if (!e)
            throw std::runtime_error(doing + ": " + to +
                                     " gives no release to everyone yet, so it cannot be staged");
        if (for_everyone(*e) == pick)
            throw std::runtime_error(doing + ": " + to + " gives " + pointer_text(pick) +
                                     " to everyone already");
    };
    // A first check, so that a hopeless request fails before the module files are looked up and
    // the lock is created.
    check(read_track(dir, to));
    const Bytes manifest = complete_release(dir, pick.release, doing);
    const TrackLock lock(dir, to);
    const std::optional<TrackEnvelope> current = read_track(dir, to);
    check(current);
    const std::string patches =
        patch_towards(dir, manifest, *release_file(dir, pick.release), patch_depth);
    Signer s = signer;
    // From the source, as the target track may have no envelope to take them from.
    s.game = source->game;
    s.target = source->target;
    if (!s.expires_in_days) s.expires_in_days = kStagedExpiryDays;
    // A release promoted is an update of its own: mandatory unless told.
    if (!s.update) s.update = "";
    std::optional<TrackEnvelope::Pointer> base;
    // check has made sure `current` exists when staged. If the target has 9 staged over 8 and 10
    // is promoted at 5%, the base is 8, not the unfinished 9.
    if (bp < TrackEnvelope::full_rollout) base = for_everyone(*current);
    return patches + point_track(dir, current, {to, pick, bp, base}, s);
}

std::string rollback(const std::string& dir, const std::string& track, uint64_t to,
                     const Signer& signer, int32_t patch_depth) {
    const std::string doing = "Refused to roll back to release " + std::to_string(to);
    require_folder(dir, doing + " in");
    refuse_track_name(track);
    const Bytes manifest = complete_release(dir, to, doing);
    const std::string file = *release_file(dir, to);
    // Hashed from the manifest's bytes as read, not taken from its file name.
    const TrackEnvelope::Pointer ptr{to, Eutil::sha256_bytes(manifest)};
    Signer s = signer;
    s.game = stored_game(dir).value_or("");
    s.target = stored_target(dir).value_or(engine::host_elf_target().name);
    // Going back is never left for later.
    s.update = "";
    if (s.game.empty()) {
        // A folder for launchers that read no track: the manifest and its version-1 envelope.
        const std::string patches = patch_towards(dir, manifest, file, patch_depth);
        std::set<EarlierFile> targets;
        add_files(targets, file);
        write_patch_index(dir, targets);
        const uint64_t seq = next_seq(dir, signer.v1_seq);
        write_v1(dir, manifest, signer.key, seq, signer.expires_in_days.value_or(kExpiryDays), to);
        return patches + "_versionh.sig seq " + std::to_string(seq) + ": " + pointer_text(ptr) +
               "\n";
    }
    const TrackLock lock(dir, track);
    const std::optional<TrackEnvelope> current = read_track(dir, track);
    const std::string patches = patch_towards(dir, manifest, file, patch_depth);
    // Going back is a new envelope with a higher seq that names an older release, given to
    // everyone at once with no base.
    return patches + point_track(dir, current, {track, ptr, TrackEnvelope::full_rollout, {}}, s);
}

std::string resign(const std::string& dir, EVP_PKEY* key, std::optional<int32_t> days,
                   const std::vector<EVP_PKEY*>& co_signers,
                   const std::optional<std::string>& update) {
    require_folder(dir, "Refused to re-sign");
    std::vector<EVP_PKEY*> keys = {key};
    keys.insert(keys.end(), co_signers.begin(), co_signers.end());
    // Checked for the whole folder before the first write, so keys that fall short leave no track
    // half done.
    root::check_signers(dir, keys, false, "Refused to re-sign '" + dir + "'");
    const std::string live = dir + Eversion_hybrid::fileName;
    const std::vector<std::string> tracks = health::track_names(dir);
    if (tracks.empty() && !exists(live))
        throw std::runtime_error("Refused to re-sign '" + dir +
                                 "': it has no track envelope and no manifest");
    std::string out;
    if (exists(live)) {
        const Bytes manifest = Ufile::ReadAllBytes(live);
        module_entries(manifest, live);  // a manifest launchers could not read is not signed
        const uint64_t seq = next_seq(dir, std::nullopt);
        // No release is passed, so no copy is put beside one in the history.
        write_v1(dir, manifest, key, seq, days.value_or(kExpiryDays), std::nullopt);
        out += "_versionh.sig seq " + std::to_string(seq) + "\n";
    }
    for (const std::string& t : tracks) {
        // Locked one track at a time, each for its own read and write. If one fails, those before
        // it stay re-signed.
        const TrackLock lock(dir, t);
        std::optional<TrackEnvelope> e = read_track(dir, t);
        // Release, base and share stay as they are; the higher seq lets the renewed envelope
        // replace the current one.
        e->seq = next_track_seq(e, t);
        const int32_t d = days.value_or(e->rollout < TrackEnvelope::full_rollout ? kStagedExpiryDays
                                                                                 : kExpiryDays);
        e->expires = now_utc_s() + int64_t{d} * 86400;
        // That line belongs to a halt signed by a halt key, while this envelope is signed under
        // the release keys.
        std::erase_if(e->extensions, [](const auto& kv) { return kv.first == "narrows"; });
        // With no value given, the copied setting stays.
        if (update) e->set_update(*update);
        // Named as the folder holds them now, so a line never outlives its file.
        add_digest_lines(dir, *e);
        write_envelope(dir, *e, key, co_signers);
        out += envelope_summary(*e);
    }
    return out;
}

bool is_track_envelope(const std::string& file) {
    const Bytes b = Ufile::ReadAllBytes(file);
    // Matches the first line with its line break, so a longer number does not pass; the rest is
    // left to TrackEnvelope::read.
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size())
        .starts_with("dlaunch-release 2\n");
}

std::string track_fields(const std::string& file) {
    std::string why;
    const std::optional<TrackEnvelope> e =
        TrackEnvelope::read(Ufile::ReadAllBytes(file), kMaxEnvelopeBytes, why);
    if (!e) throw std::runtime_error("Failed to read the track envelope '" + file + "': " + why);
    // The signed lines are the fields; the first only names the form.
    std::string out = e->signed_lines.substr(e->signed_lines.find('\n') + 1);
    // The one is the first signature, which names no key; two co-signers make it 3.
    out += "signatures " + std::to_string(1 + e->keyed.size()) + "\n";
    return out;
}

}  // namespace dlaunch::publish
