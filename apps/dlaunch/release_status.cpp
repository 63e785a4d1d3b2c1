/*
 * Reports on a data folder, or empties its cache, without running the frame loop. Both commands
 * first point the engine's paths at the folder and set up the storage roots, since the store and
 * the cache folder are looked up through them. The release records are then read for the track
 * used last, so that track has to be selected before current, good or bad releases are asked for.
 * A folder that is missing, or that has no store yet, is a normal answer with exit status 0.
 */
#include "release_status.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "boot/cache_trim.h"
#include "boot/install_id.h"
#include "boot/optional_update.h"
#include "boot/release_book.h"
#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/files.h"
#include "engine/key_value_store.h"

namespace dlaunch::host {

namespace fs = std::filesystem;

namespace {

// Points the engine at the data folder as a boot would; false when there is none.
bool open_data(const std::string& data) {
    std::error_code ec;
    const fs::path dir = fs::absolute(data, ec).lexically_normal();
    // Tested before any path is set, because E_ini::_init creates folders: asking about a mistyped
    // path must not leave a new data folder behind.
    if (ec || !fs::is_directory(dir)) {
        std::printf("data folder '%s': not there, nothing recorded\n", data.c_str());
        return false;
    }
    engine::App::set_persistent_data_path(dir.string());
    engine::App::set_data_path(dir.string());
    // Needs the paths set just above, and must run before E_ini::rootData is used.
    E_ini::_init();
    return true;
}

// Looks for the store's file on disk without opening the store. The persistent data path must
// already be set. The error code overload makes a failed lookup count as no store instead of
// throwing.
bool has_store() {
    std::error_code ec;
    return fs::is_regular_file(
        fs::path(engine::App::persistent_data_path()) / engine::KeyValueStore::default_file, ec);
}

// The label is padded to eight characters so that the values line up with the install, track and
// update lines. An empty digest means that no such release is recorded.
void print_release(const char* what, const std::string& digest) {
    if (digest.empty()) {
        std::printf("%-8s none\n", what);
        return;
    }
    const ReleaseBook::FailedStarts f = ReleaseBook::failed_starts(digest);
    const uint64_t r = ReleaseBook::number(digest);
    // A release number of 0 means none is known, and the word "release" is then left out. The
    // temporary strings behind c_str() live until the printf call ends.
    std::printf("%-8s %s%s, crashes %d, unknown ends %d\n", what,
                ReleaseBook::name(ReleaseBook::version(digest), digest).c_str(),
                r ? (" release " + std::to_string(r)).c_str() : "", f.crashed, f.unknown);
}

// Returns the text with its quotes. Bytes from 0x80 up pass through unchanged, so UTF-8 input
// stays UTF-8.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative,
        // pass the test below 0x20 and be escaped as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_or_null(const std::string& s) {
    return s.empty() ? "null" : json_text(s);
}

std::string json_release(const std::string& digest) {
    if (digest.empty()) return "null";
    const uint64_t r = ReleaseBook::number(digest);
    const ReleaseBook::FailedStarts f = ReleaseBook::failed_starts(digest);
    // The order matters: a digest marked bad is reported as bad even if it is also the good one. A
    // digest that is neither is still "trying".
    const char* state = ReleaseBook::bad(digest)        ? "bad"
                        : digest == ReleaseBook::good() ? "healthy"
                                                        : "trying";
    return "{\"release\": " + (r ? std::to_string(r) : std::string("null")) +
           ", \"sha256\": " + json_text(digest) +
           ", \"version\": " + json_text(ReleaseBook::version(digest)) + ", \"state\": \"" + state +
           "\", \"crashes\": " + std::to_string(f.crashed) +
           ", \"unknown_ends\": " + std::to_string(f.unknown) + "}";
}

// The optional update downloading or ready on the track in use, or null.
std::string json_update() {
    const std::optional<optional_update::Pending> p = optional_update::pending();
    if (!p) return "null";
    return "{\"release\": " + std::to_string(p->release) + ", \"sha256\": " + json_text(p->sha256) +
           ", \"state\": \"" + (p->ready ? "ready" : "downloading") + "\"}";
}

// A stored value that fails the validity check is treated like a missing one, so it shows as null
// in JSON and "none" in the text. Nothing is written back.
std::string stored_install_id() {
    const std::string id = engine::KeyValueStore::shared().get("install.id", "");
    return valid_install_id(id) ? id : "";
}

// Both branches write the same keys in the same order, so a reader finds each of them whether or
// not a store exists. A key added to one branch belongs in the other too.
int print_json(bool store) {
    std::string out = "{";
    if (store) {
        ReleaseBook::use_track(ReleaseBook::last_track());
        const ReleaseBook::Origin o = ReleaseBook::last_origin();
        const bool tracked = !o.track.empty();
        std::string bad = "[";
        // Bad releases are stored one key each, with the digest as the end of the key. Without a
        // track the prefix is "release.bad."; for a track named beta it is
        // "release.track.beta.bad.", and cutting it off leaves the digest.
        const std::string prefix =
            "release." + std::string(tracked ? "track." + o.track + "." : "") + "bad.";
        for (const std::string& key : engine::KeyValueStore::shared().keys_with_prefix(prefix))
            bad += (bad.size() > 1 ? ", " : "") + json_release(key.substr(prefix.size()));
        // Without a track the sequence and rollout are null, not 0. The bucket is tested for
        // presence, not value, so bucket 0 prints as 0; without a bucket in_rollout is null, since
        // "false" would claim that the device was left out.
        out += "\"install_id\": " + json_or_null(stored_install_id()) +
               ", \"game\": " + json_or_null(o.game) + ", \"track\": " + json_or_null(o.track) +
               ", \"envelope_seq\": " + (tracked ? std::to_string(o.envelope_seq) : "null") +
               ", \"rollout\": " + (tracked ? std::to_string(o.rollout) : "null") +
               ", \"bucket\": " + (o.bucket ? std::to_string(*o.bucket) : "null") +
               ", \"in_rollout\": " + (o.bucket ? (o.in_rollout() ? "true" : "false") : "null") +
               ", \"current\": " + json_release(ReleaseBook::current()) +
               ", \"good\": " + json_release(ReleaseBook::good()) + ", \"bad\": " + bad + "]" +
               ", \"optional_update\": " + json_update();
    } else {
        out +=
            "\"install_id\": null, \"game\": null, \"track\": null, \"envelope_seq\": null, "
            "\"rollout\": null, \"bucket\": null, \"in_rollout\": null, \"current\": null, "
            "\"good\": null, \"bad\": [], \"optional_update\": null";
    }
    // The object is printed in one go at the end, so an exception while it is built leaves no
    // broken JSON on stdout.
    std::printf("%s}\n", out.c_str());
    return 0;
}

}  // namespace

int print_status(const std::string& data, bool json) {
    // Repeats the steps of open_data instead of calling it, because open_data prints a plain
    // sentence for a missing folder and that would spoil the JSON output.
    if (json) {
        std::error_code ec;
        const fs::path dir = fs::absolute(data, ec).lexically_normal();
        if (ec || !fs::is_directory(dir)) return print_json(false);
        engine::App::set_persistent_data_path(dir.string());
        engine::App::set_data_path(dir.string());
        E_ini::_init();
        return print_json(has_store());
    }
    if (!open_data(data)) return 0;
    std::printf("data folder %s\n", engine::App::persistent_data_path().c_str());
    std::set<std::string> listed;
    if (has_store()) {
        const std::string id = stored_install_id();
        std::printf("install  %s\n", id.empty() ? "none" : id.c_str());
        ReleaseBook::use_track(ReleaseBook::last_track());
        const ReleaseBook::Origin o = ReleaseBook::last_origin();
        if (o.track.empty())
            std::printf("track    none (the version-1 files, bound to no game, track or folder)\n");
        else
            std::printf(
                "track    %s of game %s: envelope seq %llu, release %llu, %s\n", o.track.c_str(),
                o.game.c_str(), static_cast<unsigned long long>(o.envelope_seq),
                static_cast<unsigned long long>(o.release),
                o.bucket ? ((o.in_rollout() ? "in the rollout (bucket "
                                            : "not in the rollout (bucket ") +
                            std::to_string(*o.bucket) + " of " + std::to_string(o.rollout) + ")")
                               .c_str()
                         : "no staged candidate");
        print_release("current", ReleaseBook::current());
        print_release("good", ReleaseBook::good());
        // The same key layout as in print_json; the two must change together.
        const std::string prefix =
            "release." + std::string(o.track.empty() ? "" : "track." + o.track + ".") + "bad.";
        for (const std::string& key : engine::KeyValueStore::shared().keys_with_prefix(prefix))
            print_release("bad", key.substr(prefix.size()));
        if (const auto p = optional_update::pending())
            std::printf("update   release %llu (%s), an optional update %s\n",
                        static_cast<unsigned long long>(p->release),
                        p->sha256.substr(0, 12).c_str(),
                        p->ready ? "ready for the next start" : "downloading while the game runs");
    } else {
        std::printf("no release recorded\n");
    }
    // Gathers the file names listed by the saved releases. The set keeps a name once, so a file
    // shared by two releases is counted once below.
    for (const std::string& d : ReleaseBook::saved()) listed.merge(listed_by(d));
    uint64_t in_files = 0, in_bytes = 0, out_files = 0, out_bytes = 0;
    engine::FileBackend& files = engine::files();
    // Without a cache folder the four totals stay 0 and the line below is still printed.
    if (files.is_dir(E_ini::rootData)) {
        for (const engine::DirEntry& e : files.list(E_ini::rootData)) {
            if (e.is_dir) continue;
            // Only files directly in the cache folder are counted. The name is appended without a
            // separator, so rootData has to end in one.
            const uint64_t size = files.file_size(E_ini::rootData + e.name);
            (listed.count(e.name) ? in_files : out_files) += 1;
            (listed.count(e.name) ? in_bytes : out_bytes) += size;
        }
    }
    std::printf(
        "cache %s: %llu files, %llu bytes listed by a saved release; %llu files, %llu "
        "bytes listed by none\n",
        E_ini::rootData.c_str(), static_cast<unsigned long long>(in_files),
        static_cast<unsigned long long>(in_bytes), static_cast<unsigned long long>(out_files),
        static_cast<unsigned long long>(out_bytes));
    return 0;
}

// Leaves the data folder itself in place. A missing folder means there is nothing to clear and
// counts as success.
int clear_cache(const std::string& data) {
    if (!open_data(data)) return 0;
    // The files go before the records: if the removal throws, the release records are still
    // untouched and the command can be run again.
    engine::files().remove_tree(E_ini::rootData);
    if (has_store()) ReleaseBook::forget_all();
    std::printf(
        "removed the cache %s and the release records (the install id, the signed-release and "
        "track seqs, the roots of trust and the track envelopes stay)\n",
        E_ini::rootData.c_str());
    return 0;
}

}  // namespace dlaunch::host
