#include "boot/offline_start.h"

#include <exception>

#include "boot/eversion_hybrid.h"
#include "boot/release_book.h"
#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/files.h"
#include "engine/key_value_store.h"
#include "io/ufile_item.h"
#include "util/eutil.h"
#include "util/parse_number.h"
#include "util/release_envelope.h"

namespace dlaunch::offline_start {

namespace {

// Beside the track's other release records, so forgetting them forgets these.
std::string choice_key(const std::string& sha256) {
    const std::string& track = ReleaseBook::track();
    return (track.empty() ? "release." : "release.track." + track + ".") + "chosen." + sha256;
}

}  // namespace

int64_t after_ms() {
    const int64_t s = HostSettings::get_int("offline_after_s");
    return s > 0 ? s * 1000 : 0;
}

void record_choice(const std::string& sha256, const Choice& c) {
    try {
        engine::KeyValueStore::shared().set(
            choice_key(sha256), std::to_string(c.expires) + " " + std::to_string(c.seq));
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] the envelope's choice of", sha256, "cannot be recorded:", e);
    }
}

std::optional<Choice> last_choice(const std::string& sha256) {
    std::string text;
    try {
        text = engine::KeyValueStore::shared().get(choice_key(sha256), "");
    } catch (const std::exception& e) {
        Eutil::log2fileErr("[release] the envelope's choice of", sha256, "cannot be read:", e);
        return std::nullopt;
    }
    const size_t space = text.find(' ');
    if (space == std::string::npos) return std::nullopt;
    try {
        const int64_t seq = parse_number::int64(text.substr(space + 1));
        if (seq < 0) return std::nullopt;
        return Choice{parse_number::int64(text.substr(0, space)), static_cast<uint64_t>(seq)};
    } catch (const std::exception&) {
        // A torn or foreign value binds like none.
        return std::nullopt;
    }
}

bool cached_files_verify(const Eversion_hybrid& m, std::string& why) {
    for (const auto* list : {&m.aot, &m.hotfix}) {
        for (const auto& f : *list) {
            const std::string name = f->name + "_" + f->md5;
            const std::string path = E_ini::rootData + name;
            try {
                const Bytes b =
                    engine::files().is_file(path) ? engine::files().read(path) : Bytes();
                if (static_cast<int64_t>(b.size()) == f->length &&
                    Eutil::same_digest(Eutil::md5_bytes(b), f->md5)) {
                    // Where the release has digests, its SHA-256 too.
                    const std::optional<std::string> fault = sha256_fault(*f, b);
                    if (!fault) continue;
                    why = "its file " + name + " is not the release's: " + *fault;
                    return false;
                }
            } catch (const std::exception&) {
            }
            why = "its file " + name + " is not in the cache as downloaded";
            return false;
        }
    }
    return true;
}

bool choice_allows(const std::string& sha256, bool signed_build, int64_t now_utc_s, int64_t grace_s,
                   std::string& why) {
    if (!signed_build) return true;
    const std::optional<Choice> c = last_choice(sha256);
    if (!c) {
        why = "no envelope that chose it is recorded";
        return false;
    }
    if (c->expires <= now_utc_s - grace_s) {
        why = "the envelope that chose it (seq " + std::to_string(c->seq) + ") expired at " +
              ReleaseEnvelope::utc_text(c->expires) + " (now " +
              ReleaseEnvelope::utc_text(now_utc_s) + ", grace " + std::to_string(grace_s) + " s)" +
              kClockNote;
        return false;
    }
    return true;
}

}  // namespace dlaunch::offline_start
