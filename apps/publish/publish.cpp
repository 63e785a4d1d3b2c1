/*
 * Turns built modules into a release in a content folder. It first checks and encodes everything
 * in memory, then writes modules, patches and patch index, and the manifest after them. Three
 * endings follow: without a key a bare manifest, with a key but no game a stored release and a
 * version-1 envelope, with a game a stored release that a track is pointed at. The prepared
 * modules stay in two constant vectors, and the later steps hold pointers into them.
 */
#include "publish/publish.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include "boot/eversion_hybrid.h"
#include "io/ufile.h"
#include "io/ufile_item.h"
#include "publish/module_check.h"
#include "publish/patches.h"
#include "publish/releases.h"
#include "publish/root.h"
#include "publish/signing.h"
#include "publish/tracks.h"
#include "util/eutil.h"
#include "util/gzip_resync.h"

namespace dlaunch::publish {

namespace {

// md5 is the digest of the encoded container, not of the built module, whether the container was
// kept or newly made.
struct Module {
    std::string path;
    std::string name;
    Bytes container;
    std::string md5;

    std::string cache_name() const { return name + "_" + md5; }
    // The narrowing holds only after prepare has checked the size.
    int32_t length() const { return static_cast<int32_t>(container.size()); }
};

// Returns the error instead of throwing it, so the throw stays visible at each call.
std::runtime_error refused(const std::string& file, const std::string& why) {
    return std::runtime_error("Refused to publish '" + file + "': " + why);
}

// Reads and checks only; nothing reaches the folder. A null target skips the check of the module's
// format.
Module prepare(const std::string& path, ModuleKind kind, const engine::ElfTarget* target,
               const std::string& dir, const std::set<EarlierFile>& earlier) {
    Module m;
    m.path = path;
    // Only the last part of the path counts, so a/x.dll and b/x.dll share a name and
    // refuse_duplicates stops them.
    m.name = std::filesystem::path(path).filename().string();
    const Bytes raw = Ufile::ReadAllBytes(path);
    if (target)
        if (auto why = module_fault(raw, kind, *target)) throw refused(path, *why);
    // Bytes and digest are taken over together, so the module keeps its cache name and the later
    // write puts the same content back.
    if (std::optional<Kept> k = unchanged_container(dir, earlier, m.name, raw)) {
        m.container = std::move(k->container);
        m.md5 = std::move(k->md5);
    } else {
        // Resynchronising, so the next version's container can be patched from this one.
        m.container = Eutil::encrypt(gzip::compress_resynchronising(raw));
        // Taken after encoding, because the cache name, the manifest entry and the check in
        // unchanged_container all speak of the encoded bytes.
        m.md5 = Eutil::md5_bytes(m.container);
    }
    // 2147483647 bytes is the largest size accepted; one more would make length() negative. So
    // this must come before the entry below is built.
    if (m.container.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw refused(path, "its encoded size passes the 2 GiB a manifest entry can state");
    if (auto why = hostile_entry(Ufile_item(m.name, m.md5, m.length()))) throw refused(path, *why);
    return m;
}

// Keeps the order of the paths, which becomes the order of the manifest's entries.
std::vector<Module> prepare_all(const std::vector<std::string>& paths, ModuleKind kind,
                                const engine::ElfTarget* target, const std::string& dir,
                                const std::set<EarlierFile>& earlier) {
    std::vector<Module> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(prepare(p, kind, target, dir, earlier));
    return out;
}

// One name, one entry: the manifest would otherwise list a name twice (or replace one).
void refuse_duplicates(const std::vector<const Module*>& all) {
    // Each pair is compared once and the later module is the one refused. The list spans both
    // kinds, so a metadata module and an assembly cannot share a name either.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (all[i]->name == all[j]->name)
                throw refused(all[i]->path, "its name \"" + all[i]->name +
                                                "\" is also the name of '" + all[j]->path + "'");
}

}  // namespace

std::string manifest_listing(const std::string& file, std::optional<std::string>& refused_entry) {
    const Bytes raw = Ufile::ReadAllBytes(file);
    Eversion_hybrid manifest;
    try {
        manifest.read_file(raw);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to read the manifest '" + file + "': " + e.what());
    }
    // A refused entry is handed back beside the listing instead of thrown, so such a manifest can
    // still be inspected.
    refused_entry = manifest.first_hostile_entry();
    return manifest.write_info_file(std::nullopt) + "\nsha256 " + Eutil::sha256_bytes(raw);
}

Published publish(const Options& o) {
    // Keys load first, so an unreadable key file ends the run before the folder is looked at.
    Pkey key = o.key ? load_private_key(*o.key) : nullptr;
    std::vector<Pkey> co_keys;
    for (const std::string& f : o.co_keys) co_keys.push_back(load_private_key(f));
    // Paths are joined by plain concatenation from here on, so "out" must become "out/".
    const std::string dir = o.out.ends_with('/') ? o.out : o.out + "/";
    const bool staged = o.rollout < TrackEnvelope::full_rollout;
    // Everything refused before the first write.
    std::optional<std::string> game = o.game;
    if (key) {
        const std::optional<std::string> stored = stored_game(dir);
        if (game && stored && *game != *stored)
            throw refused(dir, "its track envelopes name the game " + *stored + ", not " + *game +
                                   " (a copy of a folder gets its own game and its own folder)");
        // A game still missing after this line means that no track envelope will be written.
        if (!game) game = stored;
        if (!game && (staged || o.track != kProduction))
            throw refused(dir, "--game NAME is needed for the first track envelope of a folder");
        if (game && staged && !read_track(dir, o.track))
            throw refused(dir, "track " + o.track +
                                   " gives no release to everyone yet, so it cannot be staged "
                                   "(publish to it without --rollout first)");
        // Called only for its refusals; the number is dropped and worked out again just before a
        // version-1 envelope is signed.
        next_seq(dir, o.seq);
        std::vector<EVP_PKEY*> keys = {key.get()};
        for (const Pkey& k : co_keys) keys.push_back(k.get());
        root::check_signers(dir, keys, false, "Refused to publish '" + dir + "'");
    }
    // The files devices may hold: the ones an unchanged module keeps, the bases of patches.
    const std::set<EarlierFile> earlier = earlier_files(dir, std::max(o.patch_depth, 1));
    // The earlier files reach back at least one release even with a patch_depth of 0, so unchanged
    // modules keep their files when patches are turned off.
    const std::vector<Module> aot =
        prepare_all(o.aot, ModuleKind::metadata, o.target, dir, earlier);
    const std::vector<Module> hotfix =
        prepare_all(o.hotfix, ModuleKind::assembly, o.target, dir, earlier);
    std::vector<const Module*> all;
    for (const Module& m : aot) all.push_back(&m);
    for (const Module& m : hotfix) all.push_back(&m);
    refuse_duplicates(all);

    // Made only now, so that none of the refusals above leaves a new folder behind.
    Ufile::tryCreatDirectory(dir);
    // Held from reading the track's envelope to writing the next.
    std::optional<TrackLock> lock;
    std::optional<TrackEnvelope> current;
    if (key && game) {
        lock.emplace(dir, o.track);
        // Read again under the lock, since another publish may have changed the envelope after the
        // check above.
        current = read_track(dir, o.track);
        if (staged && !current)
            throw refused(dir, "track " + o.track + " lost its envelope while this waited");
    }
    PatchPlan patches;
    if (o.patch_depth > 0) {
        std::vector<NewFile> files;
        for (const Module* m : all) files.push_back({m->name, m->md5, &m->container});
        // Listed anew because the folder can have changed since the modules were prepared, for
        // instance while this waited for the lock.
        patches = plan_patches(dir, earlier_files(dir, o.patch_depth), files);
    }
    for (const Module* m : all) Ufile::write_atomic(dir + m->cache_name(), m->container);
    write_patch_files(dir, patches);

    Eversion_hybrid manifest;
    manifest.version_api = o.version_api;
    for (const Module& m : aot) manifest.add_aot(m.name, m.md5, m.length());
    for (const Module& m : hotfix) manifest.add_hotfix(m.name, m.md5, m.length());
    // Encoded once: the same bytes are hashed, stored in the history and written as the live
    // manifest.
    const Bytes written = manifest.encoded();
    Published out{manifest.write_info_file(std::nullopt), patches.report, {}};
    std::set<EarlierFile> targets;
    // For the two endings without a track, whose index lists only patches that lead to this
    // release.
    for (const Module* m : all) targets.insert({m->name, m->md5});

    if (!key) {
        write_patch_index(dir, targets);
        Ufile::write_atomic(dir + Eversion_hybrid::fileName, written);
        Ufile::del(dir + Eversion_hybrid::fileName + ".sig");
        return out;
    }
    const uint64_t r = next_release(dir);
    // Reads every module back from the folder, so it cannot move above the module writes.
    const TrackEnvelope::Pointer release = store_release(dir, r, written);
    if (!game) {
        // Launchers that read no track: the manifest and its version-1 envelope.
        write_patch_index(dir, targets);
        const uint64_t seq = next_seq(dir, o.seq);
        // Passing r puts a copy of the envelope into the history, where next_seq finds its seq
        // later.
        write_v1(dir, written, key.get(), seq, o.expires_in_days.value_or(kExpiryDays), r);
        out.pointed = "release " + std::to_string(r) + ", _versionh.sig seq " +
                      std::to_string(seq) + " (no track envelope without --game)\n";
        return out;
    }
    Pointing next{o.track, release, o.rollout, {}};
    // The envelope has a value here: a staged publish with a key was refused without a game, and
    // without an envelope under the lock.
    if (staged) next.base = for_everyone(*current);
    Signer signer{key.get(), *game, o.target_name, o.expires_in_days, o.seq, {}, false, o.update};
    // Borrowed pointers; co_keys owns the keys and outlives the signer.
    for (const Pkey& k : co_keys) signer.co_signers.push_back(k.get());
    out.pointed = "release " + std::to_string(r) + "\n" + point_track(dir, current, next, signer);
    return out;
}

}  // namespace dlaunch::publish
