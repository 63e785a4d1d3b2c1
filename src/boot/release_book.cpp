/*
 * Keeps the records of started releases in the shared key-value store and turns the end of each
 * start into counts, by which a failing release can be told from a good one. begin_start settles
 * the start an earlier process left open, records the new one and arms the crash mark; the first
 * call of mark_healthy, take_back_try or fail_start then closes it. g_open tells whether this
 * process has a start to close, g_open_start which one, and g_track picks the key prefix for
 * lookups in the track in use. Store errors are logged, not thrown: a failed read gives empty
 * text.
 */
#include "boot/release_book.h"

#include "boot/start_report.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "config/e_ini.h"
#include "engine/app.h"
#include "engine/crash_mark.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "io/ufile.h"
#include "util/eutil.h"
#include "util/parse_number.h"

namespace dlaunch {

namespace {

bool g_open = false;
// This process's open start as release.open names it.
std::string g_open_start;
// The track in use; empty: the version-1 files.
std::string g_track;

// The store key of a record of `track`.
std::string key_of(const std::string& track, const std::string& name) {
    // The name "current" becomes "release.current" without a track and
    // "release.track.beta.current" on a track "beta", so the records of two tracks stay apart.
    return track.empty() ? "release." + name : "release.track." + track + "." + name;
}
std::string key(const std::string& name) {
    return key_of(g_track, name);
}

engine::KeyValueStore& store() {
    return engine::KeyValueStore::shared();
}

std::string read(const std::string& key) {
    try {
        return store().get(key, "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read", key, e);
        return {};
    }
}

// Runs `changes` as one transaction of the store; a failure keeps none of them.
void change(const char* what, const std::function<void(engine::KeyValueStore&)>& changes) {
    try {
        engine::KeyValueStore& s = store();
        // The caller is not told of a failure, so state in memory such as g_open moves on even
        // when the records could not.
        s.transaction([&] { changes(s); });
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot record", what, e);
    }
}

void put(engine::KeyValueStore& s, const std::string& key, const std::string& value) {
    // Reads default to empty text, so an absent key and an empty value mean the same. Removing the
    // key also clears what an earlier start left there, such as its track.
    if (value.empty())
        s.remove(key);
    else
        s.set(key, value);
}

int32_t count(const std::string& text) {
    if (text.empty()) return 0;
    try {
        // A negative number is lifted to 0, and text the parser throws on gives 0 as well, so a
        // damaged count starts again from nothing.
        return std::max(parse_number::int32(text), 0);
    } catch (const std::exception&) {
        return 0;
    }
}

// Works through the store handed to the running transaction, so the read and the write belong to
// one commit. An absent count becomes "1", and "2" becomes "3".
void add_one(engine::KeyValueStore& s, const std::string& key) {
    put(s, key, std::to_string(count(s.get(key, "")) + 1));
}

std::string digest_of_open(const std::string& open) {
    return open.substr(0, open.find(' '));
}

// The track of an open start; empty for the version-1 files (and records made before tracks).
std::string track_of_open(const std::string& open) {
    const size_t id = open.find(' ');
    // For "<digest> 17 beta" the second space ends the start id and "beta" is returned; "<digest>
    // 17" has no second space and gives the empty track.
    const size_t track = id == std::string::npos ? id : open.find(' ', id + 1);
    return track == std::string::npos ? "" : open.substr(track + 1);
}

// Whether the open start `open` of an earlier process left its crash mark.
bool crashed(const std::string& open) {
    try {
        // The closing " signal " makes the match exact: the open start "d 17" matches neither a
        // mark of "d 170" nor one of "d 17 beta".
        return engine::crash_mark::read(ReleaseBook::crash_mark_file())
            .starts_with(open + " signal ");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read the crash mark", e);
        return false;
    }
}

// The open start of an earlier process, ended as the crash mark file says, into the counts.
void settle(engine::KeyValueStore& s) {
    const std::string open = s.get("release.open", "");
    // With no open start there is nothing to count, but start_report still gets its call, without
    // an outcome.
    if (open.empty()) return start_report::settle_earlier(s, std::nullopt);
    const std::string d = digest_of_open(open);
    const bool crash = crashed(open);
    // The track comes from the open start itself, not from g_track, because the earlier process
    // may have run another track.
    add_one(s, key_of(track_of_open(open), (crash ? "crashes." : "unknown.") + d));
    // Leaves in the same transaction as the count goes up, so a start is not counted again at the
    // next settling.
    s.remove("release.open");
    start_report::settle_earlier(s, crash ? "crashed" : "ended_unknown");
}

// A recorded number; 0 when absent or not one.
uint64_t number_of(const std::string& text) {
    if (text.empty()) return 0;
    try {
        return static_cast<uint64_t>(std::max<int64_t>(parse_number::int64(text), 0));
    } catch (const std::exception&) {
        return 0;
    }
}

bool is_digest(const std::string& name) {
    // Only names of 64 lowercase hex digits, the form of a SHA-256 digest, are taken as saved
    // manifests; other files in the folder are passed over.
    if (name.size() != 64) return false;
    for (const char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string ReleaseBook::digest_of(std::span<const uint8_t> manifest) {
    return Eutil::sha256_bytes(manifest);
}

std::string ReleaseBook::name(const std::string& version, const std::string& digest) {
    return "\"" + version + "\" (" + digest.substr(0, 12) + ")";
}

std::string ReleaseBook::saved_dir() {
    return E_ini::rootData + "_releases/";
}

std::optional<Bytes> ReleaseBook::saved_manifest(const std::string& digest) {
    const std::string file = saved_dir() + digest;
    try {
        // A manifest that was never saved is an ordinary answer and is not logged, unlike a failed
        // read.
        if (!engine::files().is_file(file)) return std::nullopt;
        return engine::files().read(file);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot read the saved manifest", file, e);
        return std::nullopt;
    }
}

std::vector<std::string> ReleaseBook::saved() {
    std::vector<std::string> out;
    try {
        if (!engine::files().is_dir(saved_dir())) return out;
        for (const engine::DirEntry& e : engine::files().list(saved_dir()))
            if (!e.is_dir && is_digest(e.name)) out.push_back(e.name);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] cannot list the saved manifests", saved_dir(), e);
    }
    return out;
}

void ReleaseBook::use_track(const std::string& track) {
    // Changes memory only: key() uses the new prefix from the next call on, while the recorded
    // latest track waits for begin_start.
    g_track = track;
}

const std::string& ReleaseBook::track() {
    return g_track;
}

std::string ReleaseBook::last_track() {
    return read("release.track");
}

std::string ReleaseBook::last_game() {
    return read("release.game");
}

ReleaseBook::Origin ReleaseBook::last_origin() {
    Origin o;
    o.track = g_track;
    if (g_track.empty()) return o;
    o.game = last_game();
    o.envelope_seq = number_of(read(key("seq")));
    // Release numbers are recorded by digest, so the latest one is found through the track's
    // current release.
    o.release = number(current());
    const std::string rollout = read(key("rollout"));
    // An absent rollout keeps the default of 10000, and a recorded one is capped there, so 12000
    // reads as 10000.
    if (!rollout.empty())
        o.rollout = static_cast<uint32_t>(std::min<uint64_t>(number_of(rollout), 10000));
    const std::string bucket = read(key("bucket"));
    // Folded into 0 to 9999, the range that in_rollout compares with the rollout: 12345 reads as
    // 2345.
    if (!bucket.empty()) o.bucket = static_cast<uint32_t>(number_of(bucket) % 10000);
    return o;
}

uint64_t ReleaseBook::number(const std::string& digest) {
    if (digest.empty() || g_track.empty()) return 0;
    return number_of(read(key("number." + digest)));
}

std::string ReleaseBook::describe(const Origin& o) {
    if (o.track.empty()) return {};
    std::string text = "track " + o.track + " seq " + std::to_string(o.envelope_seq) + " release " +
                       std::to_string(o.release);
    // Without a bucket there was no staged candidate, so the rollout is left out. With a rollout
    // of 2500, bucket 2499 is in and bucket 2500 is not.
    if (o.bucket)
        text += std::string(o.in_rollout() ? ", in" : ", not in") + " the rollout (bucket " +
                std::to_string(*o.bucket) + " of " + std::to_string(o.rollout) + ")";
    return text;
}

std::string ReleaseBook::current() {
    return read(key("current"));
}

std::string ReleaseBook::good() {
    return read(key("good"));
}

std::string ReleaseBook::version(const std::string& digest) {
    return read(key("version." + digest));
}

ReleaseBook::FailedStarts ReleaseBook::failed_starts(const std::string& digest) {
    FailedStarts f{count(read(key("crashes." + digest))), count(read(key("unknown." + digest)))};
    // This process's own open start is running, not ended.
    const std::string open = read("release.open");
    // An earlier start that is not settled yet is added here without writing anything. Settling
    // removes release.open, so it is not counted twice. A start of the same digest on another
    // track is left out.
    if (!g_open && !open.empty() && digest_of_open(open) == digest &&
        track_of_open(open) == g_track)
        ++(crashed(open) ? f.crashed : f.unknown);
    return f;
}

bool ReleaseBook::too_many(const FailedStarts& f, int32_t max_failed_starts) {
    // With a limit of 3, three crashes are enough, and so are five starts of both kinds, such as
    // one crash and four unknown. The 64-bit sums cannot overflow.
    return f.crashed >= max_failed_starts ||
           int64_t{f.crashed} + f.unknown >= int64_t{max_failed_starts} + 2;
}

bool ReleaseBook::bad(const std::string& digest) {
    return read(key("bad." + digest)) == "1";
}

void ReleaseBook::mark_bad(const std::string& digest) {
    change("the bad release", [&](engine::KeyValueStore& s) { s.set(key("bad." + digest), "1"); });
}

std::string ReleaseBook::crash_mark_file() {
    // Beside the store whose records it completes.
    std::string file = engine::App::persistent_data_path();
    // An empty data path gets no slash, which would turn the name into one at the root of the file
    // system.
    if (!file.empty() && !file.ends_with('/')) file += '/';
    return file + "crash_mark";
}

void ReleaseBook::begin_start(const std::string& digest, const std::string& version,
                              std::span<const uint8_t> manifest, const Origin& origin) {
    const std::string file = saved_dir() + digest;
    try {
        Ufile::tryCreatDirectory(saved_dir());
        if (!engine::files().is_file(file)) Ufile::write_atomic(file, manifest);
    } catch (const std::exception& e) {
        // Without it this release cannot be fallen back to; it still boots.
        Eutil::log2fileErr("[release] cannot save the manifest", file, e);
    }
    // Tells this start's mark from one an earlier start left in the file.
    g_track = origin.track;
    // The clock's ticks tell two starts of one release apart. The track goes last because
    // track_of_open looks for it after the second space.
    std::string open =
        digest + " " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    if (!origin.track.empty()) open += " " + origin.track;
    change("the start", [&](engine::KeyValueStore& s) {
        // Must come first: setting release.open below would overwrite the earlier start before it
        // was counted.
        settle(s);
        s.set(key("current"), digest);
        put(s, key("version." + digest), version);
        put(s, "release.track", origin.track);
        put(s, "release.game", origin.game);
        // These go under origin.track, since key() reads g_track, which was set above.
        if (!origin.track.empty()) {
            s.set(key("number." + digest), std::to_string(origin.release));
            s.set(key("seq"), std::to_string(origin.envelope_seq));
            s.set(key("rollout"), std::to_string(origin.rollout));
            put(s, key("bucket"), origin.bucket ? std::to_string(*origin.bucket) : "");
        }
        s.set("release.open", open);
    });
    g_open_start = open;
    // Armed once the earlier start's mark is read.
    try {
        engine::crash_mark::arm(crash_mark_file(), open);
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] a crash of this start will count as ended unknown:", e);
    }
    // Set even when recording or arming failed, so the closing calls still act for this process.
    g_open = true;
}

void ReleaseBook::settle_earlier(engine::KeyValueStore& s) {
    // Once this process has a start open, release.open stands for that one, which has not ended.
    if (!g_open) settle(s);
}

bool ReleaseBook::start_open() {
    return g_open;
}

std::optional<std::string> ReleaseBook::mark_healthy() {
    if (!g_open) return std::nullopt;
    // Cleared before anything else, so a second closing call finds no open start and changes
    // nothing.
    g_open = false;
    const std::string d = current();
    if (d.empty()) return std::nullopt;
    // Read before the transaction replaces it. With no good release so far this is empty text,
    // which the caller can tell from the nothing returned when no start was open.
    std::string before = good();
    change("the healthy start", [&](engine::KeyValueStore& s) {
        s.set(key("good"), d);
        s.remove(key("crashes." + d));
        s.remove(key("unknown." + d));
        // If this start could not be recorded, the key may still hold an earlier process's start,
        // which has to stay until it is settled.
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
        start_report::finish(s, "healthy");
    });
    return before;
}

void ReleaseBook::take_back_try() {
    if (!g_open) return;
    g_open = false;
    // The counts are left as they are: a clean stop adds no failure, but it does not clear earlier
    // ones as a healthy start does.
    change("the stopped start", [](engine::KeyValueStore& s) {
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
        start_report::finish(s, "stopped");
    });
}

void ReleaseBook::fail_start() {
    if (!g_open) return;
    g_open = false;
    change("the failed start", [](engine::KeyValueStore& s) {
        // Digest and track are taken from the start itself, so a use_track call made since does
        // not move the crash to another track.
        add_one(s, key_of(track_of_open(g_open_start), "crashes." + digest_of_open(g_open_start)));
        if (s.get("release.open", "") == g_open_start) s.remove("release.open");
        start_report::finish(s, "crashed");
    });
}

void ReleaseBook::disown(engine::KeyValueStore& s, const std::string& track,
                         const std::vector<std::string>& digests) {
    const auto disowned = [&](const std::string& digest) {
        return std::find(digests.begin(), digests.end(), digest) != digests.end();
    };
    // Each record is tested by itself, so a good release outside `digests` stays when the current
    // one goes.
    for (const char* name : {"current", "good"}) {
        const std::string k = key_of(track, name);
        if (disowned(s.get(k, ""))) s.remove(k);
    }
    // An optional release downloading or ready ("<sha256> <R> <state>") must not start either.
    const std::string optional = key_of(track, "optional");
    const std::string value = s.get(optional, "");
    if (disowned(value.substr(0, value.find(' ')))) s.remove(optional);
}

void ReleaseBook::forget_all() {
    change("the forgotten records", [](engine::KeyValueStore& s) {
        // These are prefixes: "release.track" also takes every "release.track.<name>." record,
        // while keys such as "release.seq.track.<name>" begin with none of them and stay.
        for (const char* prefix : {"release.current", "release.good", "release.version.",
                                   "release.open", "release.crashes.", "release.unknown.",
                                   "release.bad.", "release.track", "release.game"})
            for (const std::string& key : s.keys_with_prefix(prefix)) s.remove(key);
    });
}

}  // namespace dlaunch
