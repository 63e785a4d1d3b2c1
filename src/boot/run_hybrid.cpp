#include "boot/run_hybrid.h"

#include "boot/start_report.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boot/boot_settings.h"
#include "boot/boot_step.h"
#include "boot/cache_trim.h"
#include "boot/delta_update.h"
#include "boot/file_digests.h"
#include "boot/install_id.h"
#include "boot/module_decoder.h"
#include "boot/offline_start.h"
#include "boot/optional_update.h"
#include "boot/release_book.h"
#include "boot/release_gate.h"
#include "boot/start_report.h"
#include "config/e_ini.h"
#include "config/host_settings.h"
#include "engine/clock.h"
#include "engine/elf_image.h"
#include "engine/hotfix_runtime.h"
#include "engine/main_queue.h"
#include "engine/managed_runtime.h"
#include "engine/wakeup.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "net/c_www_data.h"
#include "net/content_roots.h"
#include "net/sys_www.h"
#include "runtime/e_api.h"
#include "runtime/e_runtime.h"
#include "util/eutil.h"
#include "util/guarded_call.h"
#include "util/release_digests.h"
#include "util/release_envelope.h"

#ifndef DLAUNCH_MANIFEST_KEY
#define DLAUNCH_MANIFEST_KEY ""
#endif
#ifndef DLAUNCH_GAME_ID
#define DLAUNCH_GAME_ID ""
#endif

namespace dlaunch {

namespace {

constexpr const char* kNeedUpdate = "need update app";

using Item = std::shared_ptr<Ufile_item>;

std::string cache_name(const Ufile_item& f) {
    return f.name + "_" + f.md5;
}

// The tip of the version error for a file that cannot be used.
std::string file_tip(const Ufile_item& f) {
    return "load error asset:" + f.name;
}

}  // namespace

_run_hybrid::_run_hybrid() : version_hybrid(std::make_shared<Eversion_hybrid>()) {}

_run_hybrid::~_run_hybrid() {
    complete = nullptr;
    version_hybrid.reset();
    group.reset();
    delta_.reset();
    Eutil::log2assert(E_ini::log > 0, "_run_hybrid释放");
}

std::string_view _run_hybrid::default_manifest_key() {
    return DLAUNCH_MANIFEST_KEY;
}

std::string_view _run_hybrid::default_game_id() {
    return DLAUNCH_GAME_ID;
}

std::string _run_hybrid::track_url(const std::string& cdn_pf, const std::string& track,
                                   const std::string& mark) {
    return cdn_pf + "_tracks/" + track + ".sig" + mark;
}

std::string _run_hybrid::release_url(const std::string& cdn_pf,
                                     const TrackEnvelope::Pointer& release) {
    return cdn_pf + "_releases/" + std::to_string(release.release) + "/" +
           Eversion_hybrid::fileName + "_" + release.sha256;
}

std::string _run_hybrid::digests_url(const std::string& cdn_pf, uint64_t release,
                                     const std::string& sha256) {
    return cdn_pf + "_releases/" + std::to_string(release) + "/" +
           ReleaseDigests::file_name(sha256);
}

std::string _run_hybrid::manifest_key(std::string_view built_in) {
    std::string key = E_ini::get_xml_str("manifest_key", std::string(built_in)).value_or("");
    if (key.empty() && !built_in.empty()) {
        Eutil::log2fileErr(
            "[hybrid] an empty manifest_key is refused: this build verifies manifests with its "
            "own key (DLAUNCH_MANIFEST_KEY)");
        key = built_in;
    }
    return key;
}

std::string _run_hybrid::versionh_url(const std::string& cdn_pf, int64_t local_ms) {
    // "yyyyMMdd HH:mm:ss.fff " with its separators taken out.
    std::string stamp;
    for (const char c : Eutil::date_of(local_ms))
        if (c >= '0' && c <= '9') stamp += c;
    return cdn_pf + Eversion_hybrid::fileName + "?_t" + stamp;
}

std::string _run_hybrid::summary_record(int64_t query_ms) const {
    const Summary& s = summary;
    const std::string origin = ReleaseBook::describe(origin_);
    std::string text = "[boot] release " +
                       ReleaseBook::name(version_hybrid->version_api, release_) +
                       (origin.empty() ? "" : " (" + origin + ")") + ": files " +
                       std::to_string(s.cached) + " from cache, " + std::to_string(s.downloaded) +
                       " downloaded (" + std::to_string(s.bytes_downloaded) + " bytes), " +
                       std::to_string(s.patched) + " patched (" + std::to_string(s.bytes_patches) +
                       " bytes, " + std::to_string(s.bytes_saved) + " saved); ms: query " +
                       std::to_string(query_ms) + ", manifest " + std::to_string(s.manifest_ms) +
                       ", downloads " + std::to_string(s.download_ms) + ", decoding " +
                       std::to_string(s.decode_ms) + ", loading " + std::to_string(s.load_ms);
    if (!rolled_back_from_.empty()) text += "; rolled back from " + rolled_back_from_;
    if (!path_.empty()) text += "; " + path_ + " start";
    if (roots_ && roots_->size() > 1) text += roots_record();
    return text;
}

std::string _run_hybrid::roots_record() const {
    std::vector<std::string> per_root(roots_->size());
    for (const auto* list : {&version_hybrid->aot, &version_hybrid->hotfix})
        for (const Item& f : *list) {
            if (!f->url) continue;
            if (const auto r = roots_->served_by(cache_name(*f)))
                per_root[*r] += (per_root[*r].empty() ? "" : ", ") + f->name;
        }
    std::string text;
    for (size_t i = 0; i < per_root.size(); ++i)
        if (!per_root[i].empty()) text += "; from " + roots_->root(i) + ": " + per_root[i];
    return text;
}

void _run_hybrid::start(Reports reports, Action done) {
    started_ms_ = Eutil::getCurrentMS();
    started_ = true;
    reports_ = std::move(reports);
    E_ini::hybrid = version_hybrid;
    complete = std::move(done);
    cdn_pf = E_ini::cdn_pf;
    Eutil::log2assert(E_ini::log > 0, "开始处理热更dll逻辑", cdn_pf);
    std::vector<std::string> roots = {cdn_pf.value_or("")};
    // Each as `cdn` is given: the platform's folder under it, as cdn_pf is made.
    for (std::string r :
         ContentRoots::split(E_ini::get_xml_str("cdn_fallbacks", "").value_or(""))) {
        r += (r.ends_with('/') ? "" : "/") + E_ini::pf + "/";
        if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(std::move(r));
    }
    roots_ = std::make_shared<ContentRoots>(std::move(roots));
    if (offline_) {
        if (reports_.path) reports_.path(path_);
        load_dll();
        return;
    }
    if (!configure()) return;
    load_versionh();
}

bool _run_hybrid::configure() {
    if (configured_) return true;
    if (!open_trust()) return false;
    const std::string key = chain_ ? std::string() : manifest_key(default_manifest_key());
    if (key.empty() && !chain_) {
        Eutil::log2fileWarn(
            "[hybrid] the manifest is not verified: no signing key is configured (host setting "
            "manifest_key, build default DLAUNCH_MANIFEST_KEY)",
            cdn_pf.value_or("") + Eversion_hybrid::fileName);
    } else if (!chain_) {
        std::string why;
        std::optional<std::vector<Bytes>> keys = release_gate::parse_keys(key, why);
        if (!keys) {
            // A key we cannot use must not turn into no key at all.
            Eutil::log2fileErr("[hybrid] manifest_key:", why);
            onError(kNeedUpdate, 1);
            return false;
        }
        keys_ = std::move(*keys);
    }
    game_ = E_ini::get_xml_str("game_id", std::string(default_game_id())).value_or("");
    track_ = E_ini::get_xml_str("track", "production").value_or("");
    // Signed releases bound to a game come through a track only; a build without a key reads
    // a track when the server has one.
    tracked_ = keys_.empty() || !game_.empty();
    if (!keys_.empty() && game_.empty())
        Eutil::log2fileWarn(
            "[release] this build's releases are bound to no game, track or folder: it reads "
            "the version-1 _versionh.sig, which any content folder signed with its key can "
            "replay (host setting game_id, build default DLAUNCH_GAME_ID)");
    if (tracked_ && !TrackEnvelope::valid_track(track_)) {
        Eutil::log2fileErr("[release] the host setting track '" + track_ +
                           "' is not 1 to 32 of a-z 0-9 _ -, starting with a letter or digit");
        onError(kNeedUpdate, 1);
        return false;
    }
    if (!game_.empty() && !TrackEnvelope::valid_game(game_)) {
        Eutil::log2fileErr("[release] the host setting game_id '" + game_ +
                           "' is not 1 to 64 of a-z 0-9 . _ -");
        onError(kNeedUpdate, 1);
        return false;
    }
    ReleaseBook::use_track(tracked_ ? track_ : "");
    configured_ = true;
    return true;
}

void _run_hybrid::onError(const std::optional<std::string>& e, int32_t t) {
    if (e && !e->empty()) Eutil::log2fileErr(*e);
    if (reports_.error) reports_.error(e, t);
}

void _run_hybrid::progress(float p) {
    if (reports_.progress) reports_.progress(p);
}

void _run_hybrid::step(const char* label, const Action& f) {
    if (reports_.step)
        reports_.step(label, f);
    else
        call_guarded(f, "[boot]", label, "failed:");
}

void _run_hybrid::load_versionh() {
    if (offline_) return;
    SysWWW* www = E_api::loader;
    if (!www) {
        Eutil::log2fileErr("[hybrid] no download manager (E_api::loader): no manifest");
        return;
    }
    ++attempt_;
    digests_sha_.clear();
    digests_ = Transfer();
    release_settled_ = false;
    // No root left for the signed files: the next round starts over at the first not skipped.
    if (roots_->exhausted(manifest_key_))
        manifest_key_ = "_versionh#" + std::to_string(++manifest_rounds_);
    manifest_root_ = roots_->root(roots_->root_for(manifest_key_));
    const std::string url = versionh_url(manifest_root_, Eutil::getCurrentMS());
    mark_ = url.substr(url.find('?'));
    if (!tracked_) {
        load_plain_versionh();
        return;
    }
    track_answer_ = TrackAnswer::pending;
    // An unsigned build boots the version-1 files of a server without tracks: asked at once,
    // so that costs no round trip, and first, so an outage paces the fetches as it did.
    if (keys_.empty()) load_plain_versionh();
    if (chain_)
        load_root();
    else
        load_track();
}

void _run_hybrid::load_plain_versionh() {
    SysWWW* www = E_api::loader;
    const int32_t n = attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    origin_ = ReleaseBook::Origin();
    manifest_ = Transfer();
    manifest_.url = manifest_root_ + Eversion_hybrid::fileName + mark_;
    C_wwwreq* m =
        www->load(manifest_.url, Fn_www_getData([self, n](C_wwwData& l) {
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("manifest", Action([&h, &l] { h->load_versionh_end(l); }));
                  }));
    m->maxBytes = boot_settings::max_manifest_bytes();
    if (keys_.empty()) return;
    // The same mark, so both halves come from one moment of the server.
    sig_ = Transfer();
    sig_.url = manifest_root_ + Eversion_hybrid::fileName + ".sig" + mark_;
    C_wwwreq* r =
        www->load(sig_.url, Fn_www_getData([self, n](C_wwwData& l) {
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("manifest signature", Action([&h, &l] { h->load_sig_end(l); }));
                  }));
    r->maxBytes = boot_settings::max_signature_bytes();
}

void _run_hybrid::load_track() {
    SysWWW* www = E_api::loader;
    const int32_t n = attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    envelope_.reset();
    track_env_ = Transfer();
    track_env_.url = track_url(manifest_root_, track_, mark_);
    C_wwwreq* r =
        www->load(track_env_.url, Fn_www_getData([self, n](C_wwwData& l) {
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("track envelope", Action([&h, &l] { h->load_track_end(l); }));
                  }));
    r->maxBytes = boot_settings::max_signature_bytes();
    // Without a key a server that has no track serves the version-1 files: its 404 is that
    // answer, not an outage to retry.
    r->absenceIsFinal = keys_.empty();
}

void _run_hybrid::refuse_track(const std::string& record, const std::string& tip) {
    Eutil::log2fileErr(record);
    last_failure_ = record;
    // Perhaps a cache in front of the server that still holds an older envelope, or a release
    // caught on its way up: the next fetch may pass. Nothing of it is read, though.
    onError(tip, 0);
    load_versionh_later();
}

void _run_hybrid::load_track_end(C_wwwData& l) {
    if (!l.isComplete) return;
    const std::string name = "_tracks/" + track_ + ".sig";
    if (l.req) track_env_.url = l.req->url;
    if (track_answer_ == TrackAnswer::taken) return;
    if (!l.rawData) {
        if (keys_.empty()) {
            // Unsigned: a server without this track (a 404, asked once) serves the version-1
            // files, and so does one whose track cannot be fetched now.
            if (l.status != 404)
                Eutil::log2fileWarn(
                    "[hybrid] the track envelope cannot be fetched; reading the "
                    "version-1 manifest:",
                    l.err_msg.value_or(""), track_env_.url);
            track_answer_ = TrackAnswer::absent;
            ReleaseBook::use_track("");
            if (manifest_.done) settle_plain();
            return;
        }
        track_answer_ = TrackAnswer::taken;
        refuse_track(l.err_msg.value_or("no answer") + " " + track_env_.url,
                     " 404 # retry:" + name);
        return;
    }
    settle_track(l.rawData);
}

void _run_hybrid::settle_track(const BytesRef& body, std::optional<std::string> narrowed) {
    const std::string name = "_tracks/" + track_ + ".sig";
    track_body_ = body;
    if (narrowed)
        narrowed_ = std::move(*narrowed);
    else if (!find_narrowed(body))
        return;
    const int64_t now_utc_s = engine::utc_ms_of_local(E_api::timeNow) / 1000;
    const release_gate::Device device{game_, E_ini::pf, engine::host_elf_target().name, track_};
    release_gate::TrackCheck check =
        trust_ ? release_gate::check_track_under(
                     *trust_, *body, boot_settings::max_signature_bytes(), device, now_utc_s,
                     boot_settings::expiry_grace_s(),
                     narrowed_.empty() ? std::nullopt : std::optional<std::string_view>(narrowed_))
               : release_gate::check_track(keys_, *body, boot_settings::max_signature_bytes(),
                                           device, now_utc_s, boot_settings::expiry_grace_s());
    if (check.refusal) {
        track_answer_ = TrackAnswer::taken;
        const std::string clock =
            check.refusal->check == "expires" ? offline_start::kClockNote : "";
        refuse_track("[hybrid] track envelope refused by its " + check.refusal->check + " check: " +
                         check.refusal->detail + clock + " envelope: " + track_env_.url,
                     "sign error # retry:" + name + clock);
        return;
    }
    track_answer_ = TrackAnswer::taken;
    envelope_ = std::move(check.envelope);
    const TrackEnvelope& e = *envelope_;
    std::optional<uint32_t> bucket;
    if (e.base) bucket = rollout_bucket(install_id(), e.release.sha256);
    const TrackEnvelope::Pointer& chosen = e.chosen(bucket.value_or(0));
    origin_ = ReleaseBook::Origin{track_, e.game, e.seq, chosen.release, e.rollout, bucket};
    if (take_optional(chosen)) return;
    Eutil::log2file("[release] " + ReleaseBook::describe(origin_) + ": fetching release",
                    chosen.release, chosen.sha256);
    const char* line =
        &chosen == &e.release ? file_digests::kCandidateLine : file_digests::kBaseLine;
    // 64 lower-case hex digits, as the envelope's reader requires.
    digests_sha_ = e.extension(line).value_or("");

    SysWWW* www = E_api::loader;
    const int32_t n = attempt_;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    manifest_ = Transfer();
    // Content-addressed, so a cache may keep it: no time mark.
    manifest_.url = release_url(manifest_root_, chosen);
    C_wwwreq* m =
        www->load(manifest_.url, Fn_www_getData([self, n](C_wwwData& d) {
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("manifest", Action([&h, &d] { h->load_release_end(d); }));
                  }));
    m->maxBytes = boot_settings::max_manifest_bytes();
    if (digests_sha_.empty()) return;
    // Beside the manifest, at once: the pair costs one round trip.
    digests_.url = digests_url(manifest_root_, chosen.release, digests_sha_);
    C_wwwreq* d =
        www->load(digests_.url, Fn_www_getData([self, n](C_wwwData& l) {
                      if (auto h = self.lock(); h && h->attempt_ == n)
                          h->step("release digests", Action([&h, &l] { h->load_digests_end(l); }));
                  }));
    // A row holds what a manifest entry holds and 70 characters more.
    d->maxBytes = 3 * boot_settings::max_manifest_bytes();
}

void _run_hybrid::load_digests_end(C_wwwData& l) {
    if (!l.isComplete || release_settled_) return;
    digests_.done = true;
    digests_.body = l.rawData;
    digests_.err_msg = l.err_msg;
    const std::string file = "_releases/" + std::to_string(origin_.release) + "/" +
                             ReleaseDigests::file_name(digests_sha_);
    if (!digests_.body) {
        release_settled_ = true;
        refuse_track("[hybrid] the release's digest file cannot be fetched: " +
                         digests_.err_msg.value_or("no answer") + " " + digests_.url,
                     " 404 # retry:" + file);
        return;
    }
    const std::string sha = Eutil::sha256_bytes(*digests_.body);
    if (sha != digests_sha_) {
        release_settled_ = true;
        digests_.body.reset();
        refuse_track("[hybrid] the release's digest file refused: its sha256 is " + sha +
                         ", the envelope's " + digests_sha_ + " digests: " + digests_.url +
                         " envelope: " + track_env_.url,
                     "sign error # retry:" + file);
        return;
    }
    if (manifest_.done) settle_release();
}

void _run_hybrid::load_release_end(C_wwwData& l) {
    if (!l.isComplete || release_settled_) return;
    manifest_.done = true;
    manifest_.body = l.rawData;
    manifest_.err_msg = l.err_msg;
    if (!manifest_.body) {
        release_settled_ = true;
        manifest_failed();
        return;
    }
    const TrackEnvelope::Pointer& chosen = envelope_->chosen(origin_.bucket.value_or(0));
    const std::string sha = ReleaseBook::digest_of(*manifest_.body);
    if (sha != chosen.sha256) {
        release_settled_ = true;
        manifest_.body.reset();
        refuse_track("[hybrid] release " + std::to_string(chosen.release) + " of track " + track_ +
                         " refused: its manifest's sha256 is " + sha + ", the envelope's " +
                         chosen.sha256 + " manifest: " + manifest_.url +
                         " envelope: " + track_env_.url,
                     "sign error # retry:" + Eversion_hybrid::fileName);
        return;
    }
    if (digests_sha_.empty() || digests_.done) settle_release();
}

void _run_hybrid::settle_release() {
    release_settled_ = true;
    // Committed before anything is read from it, as the version-1 gate does.
    if (!keys_.empty()) {
        release_gate::record_track(
            *envelope_,
            std::string_view(reinterpret_cast<const char*>(track_body_->data()),
                             track_body_->size()),
            narrowed_);
        offline_start::record_choice(ReleaseBook::digest_of(*manifest_.body),
                                     {envelope_->expires, envelope_->seq});
    }
    read_versionh();
}

void _run_hybrid::load_versionh_end(C_wwwData& l) {
    if (!l.isComplete) return;
    // The track's answer decides which manifest this boot reads.
    if (tracked_ && track_answer_ == TrackAnswer::taken) return;
    manifest_.done = true;
    manifest_.body = l.rawData;
    manifest_.err_msg = l.err_msg;
    if (l.req) manifest_.url = l.req->url;
    if (tracked_ && track_answer_ == TrackAnswer::pending) {
        // Without the version-1 manifest this fetch fails whatever the track says (its files
        // are published beside every track): no wait for the track.
        if (manifest_.body) return;
        track_answer_ = TrackAnswer::taken;
    }
    settle_plain();
}

void _run_hybrid::settle_plain() {
    if (!keys_.empty()) {
        if (sig_.done) settle_signed();
        return;
    }
    if (!manifest_.body)
        manifest_failed();
    else
        read_versionh();
}

void _run_hybrid::load_sig_end(C_wwwData& l) {
    if (!l.isComplete) return;
    sig_.done = true;
    sig_.body = l.rawData;
    sig_.err_msg = l.err_msg;
    if (manifest_.done) settle_signed();
}

void _run_hybrid::manifest_failed() {
    Eutil::log2fileErr(manifest_.err_msg, manifest_.url);
    last_failure_ = manifest_.err_msg.value_or("no answer") + " " + manifest_.url;
    onError(" 404 # retry:" + Eversion_hybrid::fileName, 0);
    load_versionh_later();
}

void _run_hybrid::settle_signed() {
    if (!manifest_.body) {
        manifest_failed();
        return;
    }
    if (!sig_.body) {
        Eutil::log2fileErr(sig_.err_msg, sig_.url);
        last_failure_ = sig_.err_msg.value_or("no answer") + " " + sig_.url;
        onError(" 404 # retry:" + Eversion_hybrid::fileName + ".sig", 0);
        load_versionh_later();
        return;
    }
    const int64_t now_utc_s = engine::utc_ms_of_local(E_api::timeNow) / 1000;
    if (const auto refused = release_gate::admit(keys_, *manifest_.body, *sig_.body, now_utc_s,
                                                 boot_settings::expiry_grace_s())) {
        // Perhaps caught between the upload of a new manifest and of its envelope, or a stale
        // cache in front of the server: the next fetch may pass. Never read it, though.
        const std::string clock = refused->check == "expires" ? offline_start::kClockNote : "";
        Eutil::log2fileErr("[hybrid] release refused by its " + refused->check + " check:",
                           refused->detail + clock, "manifest:", manifest_.url,
                           "envelope:", sig_.url);
        last_failure_ = "release refused by its " + refused->check + " check";
        onError("sign error # retry:" + Eversion_hybrid::fileName + clock, 0);
        load_versionh_later();
        return;
    }
    std::string why;
    if (const std::optional<ReleaseEnvelope> e = ReleaseEnvelope::read(*sig_.body, why))
        offline_start::record_choice(ReleaseBook::digest_of(*manifest_.body), {e->expires, e->seq});
    read_versionh();
}

void _run_hybrid::load_versionh_later() {
    roots_->failed_at(manifest_key_, roots_->root_of(manifest_root_).value_or(0));
    // A refused connection comes back at once and a refused pair within a frame: without a
    // pause, an outage would be a flood of fetches.
    later(manifest_backoff_.next_ms(boot_settings::retry_cap_ms()), "manifest",
          &_run_hybrid::load_versionh);
}

void _run_hybrid::later(int64_t ms, const char* label, void (_run_hybrid::*step)()) {
    E_runtime* host = E_api::runtime;
    if (!host) {
        Eutil::log2fileErr("[hybrid] no frame host (E_api::runtime): no further attempt");
        return;
    }
    const int64_t due = E_api::timeNow + ms;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    host->start_routine(engine::Component::Step([self, due, label, step] {
        if (E_api::timeNow < due) return false;
        if (auto h = self.lock()) h->step(label, Action([&h, step] { ((*h).*step)(); }));
        return true;
    }));
}

void _run_hybrid::read_versionh() {
    const std::string url = manifest_.url;
    const BytesRef body = std::move(manifest_.body);
    sig_.body.reset();
    try {
        // The reader refuses an entry whose name could not be a path in the cache and on the
        // server, before any path is made from it.
        version_hybrid->read_file(*body);
        release_ = ReleaseBook::digest_of(*body);
        digests_bytes_ = std::move(digests_.body);
        std::string why;
        if (digests_bytes_ && !file_digests::apply(*version_hybrid, *digests_bytes_, why)) {
            // Signed beside the manifest yet not of it: a publishing fault the next fetch may
            // have mended. Nothing of either is used.
            version_hybrid->aot.clear();
            version_hybrid->hotfix.clear();
            refuse_track("[hybrid] release " + std::to_string(origin_.release) + " refused: its " +
                             "digest file does not match its manifest: " + why +
                             " digests: " + digests_.url + " manifest: " + url,
                         "sign error # retry:" + Eversion_hybrid::fileName);
            return;
        }
        manifest_backoff_.reset();
        roots_->succeeded_at(manifest_key_, roots_->root_of(manifest_root_).value_or(0));
        summary.manifest_ms = Eutil::getCurrentMS() - started_ms_;
        manifest_bytes_ = body;
        if (!digests_bytes_ && envelope_ && track_answer_ == TrackAnswer::taken)
            file_digests::note_md5_only(release_,
                                        ReleaseBook::name(version_hybrid->version_api, release_));
        if (!admit_release()) return;
        Eutil::log2assert(E_ini::log > 0, "AOT：", E_ini::sd_version, " Hot：",
                          version_hybrid->version_api, "aot：", version_hybrid->aot.size(),
                          "hotfix：" + std::to_string(version_hybrid->hotfix.size()));
        load_dll();
    } catch (const std::exception& e) {
        // Nothing of a manifest we refused may be used by anyone.
        version_hybrid->aot.clear();
        version_hybrid->hotfix.clear();
        Eutil::log2fileErr("资源版本格式读取错误", url, e);
        onError(kNeedUpdate, 1);
    }
}

bool _run_hybrid::admit_release() {
    const std::string bad = release_;
    const ReleaseBook::FailedStarts failed = ReleaseBook::failed_starts(bad);
    const int32_t limit = std::max<int32_t>(HostSettings::get_int("max_failed_starts"), 1);
    if (!ReleaseBook::bad(bad) && !ReleaseBook::too_many(failed, limit)) return true;
    ReleaseBook::mark_bad(bad);
    const std::string bad_name = ReleaseBook::name(version_hybrid->version_api, bad);
    const int32_t tries = failed.crashed + failed.unknown;
    const std::string ends = "(" + std::to_string(failed.crashed) + " crashed, " +
                             std::to_string(failed.unknown) + " ended unknown)";
    std::string why;
    const uint64_t bad_release = origin_.release;
    if (fall_back_to_good(why)) {
        rolled_back_from_ = bad_name;
        refused_ = bad;
        refused_release_ = bad_release;
        Eutil::log2fileErr("[release] release", bad_name, "failed", tries,
                           "starts and is not loaded; booting the last good release",
                           ReleaseBook::name(version_hybrid->version_api, release_), "offline",
                           ends);
        return true;
    }
    version_hybrid->aot.clear();
    version_hybrid->hotfix.clear();
    Eutil::log2fileErr("[release] release", bad_name, "failed", tries, "starts", ends,
                       "and is not loaded, and there is no good release to fall back to:", why);
    onError(kNeedUpdate, 1);
    return false;
}

bool _run_hybrid::offline_start(const std::string& reason, std::string& why) {
    if (has_release() || offline_) {
        why = "the boot has its release";
        return false;
    }
    if (!configure()) {
        why = "the host settings refuse to boot";
        return false;
    }
    // An unsigned build whose server had no track ran the version-1 files' records.
    const std::string track = ReleaseBook::track();
    if (keys_.empty() && ReleaseBook::last_track().empty()) ReleaseBook::use_track("");
    const std::string good = ReleaseBook::good();
    const int32_t limit = std::max<int32_t>(HostSettings::get_int("max_failed_starts"), 1);
    const int64_t now_utc_s = engine::utc_ms_of_local(E_api::timeNow) / 1000;
    // The crash-loop rule and the envelope's bound first; then every file, as the crash-loop
    // fall-back checks them.
    bool allowed = true;
    if (!good.empty() && (ReleaseBook::bad(good) ||
                          ReleaseBook::too_many(ReleaseBook::failed_starts(good), limit))) {
        why = "it failed too many starts";
        allowed = false;
    } else if (!good.empty()) {
        allowed = offline_start::choice_allows(good, !keys_.empty(), now_utc_s,
                                               boot_settings::expiry_grace_s(), why);
    }
    const ReleaseBook::Origin before = origin_;
    if (allowed) {
        const std::optional<offline_start::Choice> choice = offline_start::last_choice(good);
        const std::string& in_use = ReleaseBook::track();
        origin_ = ReleaseBook::Origin();
        origin_.track = in_use;
        origin_.game = in_use.empty() ? "" : game_;
        origin_.envelope_seq = choice ? choice->seq : 0;
        if (fall_back_to_good(why)) {
            offline_ = true;
            path_ = "offline";
            // Whatever of the fetches is still under way is dropped when it reports.
            ++attempt_;
            Eutil::log2assert(true, "[hybrid] offline start of release " +
                                        ReleaseBook::name(version_hybrid->version_api, release_) +
                                        " (" + reason + ")");
            // Before start there are no reports yet: start tells the path and boots.
            if (started_) {
                onError(std::nullopt, 0);
                if (reports_.path) reports_.path(path_);
                load_dll();
            }
            return true;
        }
        origin_ = before;
    }
    why = "the good release " + (good.empty() ? std::string("(none)") : good) + ": " + why;
    ReleaseBook::use_track(track);
    return false;
}

bool _run_hybrid::take_optional(const TrackEnvelope::Pointer& chosen) {
    std::optional<optional_update::Pending> p = optional_update::pending();
    if (p && p->sha256 != chosen.sha256) {
        // The track moved on (a halt, a newer release): its files go with the next trim.
        Eutil::log2file("[release] the optional update to release", p->release,
                        "is dropped: the track now gives release", chosen.release);
        optional_update::clear_pending();
        p.reset();
    }
    // The chosen release downloads now, in the boot: nothing is left pending.
    const auto now = [&] {
        if (p) optional_update::clear_pending();
        return false;
    };
    const std::string good = ReleaseBook::good();
    if (good.empty() || good == chosen.sha256) return now();
    const int32_t limit = std::max<int32_t>(HostSettings::get_int("max_failed_starts"), 1);
    if (ReleaseBook::bad(good) || ReleaseBook::too_many(ReleaseBook::failed_starts(good), limit))
        return now();
    const auto commit = [&] {
        if (keys_.empty()) return;
        release_gate::record_track(*envelope_);
        offline_start::record_choice(chosen.sha256, {envelope_->expires, envelope_->seq});
    };
    std::string why;
    if (p && p->ready) {
        const std::optional<Bytes> saved = ReleaseBook::saved_manifest(chosen.sha256);
        auto m = std::make_shared<Eversion_hybrid>();
        bool read = false;
        try {
            read = saved && ReleaseBook::digest_of(*saved) == chosen.sha256 &&
                   (m->read_file(*saved), true);
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (!read)
            why = "its saved manifest is gone, changed or unreadable " + why;
        else if (offline_start::cached_files_verify(*m, why)) {
            commit();
            path_ = "ready";
            if (reports_.path) reports_.path(path_);
            optional_update::clear_pending();
            Eutil::log2assert(true, "[release] " + ReleaseBook::describe(origin_) +
                                        ": booting release " + std::to_string(chosen.release) +
                                        ", downloaded in the background before");
            manifest_.done = true;
            manifest_.url = ReleaseBook::saved_dir() + chosen.sha256;
            manifest_.body = std::make_shared<Bytes>(*saved);
            read_versionh();
            return true;
        }
        Eutil::log2fileWarn("[release] the optional update to release", chosen.release,
                            "is not ready after all:", why);
        p->ready = false;
        optional_update::set_pending(*p);
    }
    if (!envelope_->optional_update()) return now();
    if (!fall_back_to_good(why)) {
        // Without a good release that verifies, an optional update is as mandatory as any.
        Eutil::log2fileWarn("[release] the optional update to release", chosen.release,
                            "is downloaded now: the good release", good.substr(0, 12), why);
        return now();
    }
    commit();
    // The envelope in force lets the good release run, so it binds the offline start too.
    if (!keys_.empty()) offline_start::record_choice(good, {envelope_->expires, envelope_->seq});
    path_ = "deferred";
    if (reports_.path) reports_.path(path_);
    deferred_ = chosen;
    if (!p) optional_update::set_pending({chosen.sha256, chosen.release, false});
    Eutil::log2assert(true, "[release] " + ReleaseBook::describe(origin_) + ": release " +
                                std::to_string(chosen.release) +
                                " is an optional update: booting the good release " +
                                ReleaseBook::name(version_hybrid->version_api, release_) +
                                " now and downloading it while the game runs");
    manifest_backoff_.reset();
    summary.manifest_ms = Eutil::getCurrentMS() - started_ms_;
    if (admit_release()) load_dll();
    return true;
}

void _run_hybrid::entry_returned() {
    if (deferred_) optional_update::start(cdn_pf.value_or(""), *deferred_, mark_);
}

bool _run_hybrid::fall_back_to_good(std::string& why) {
    const std::string good = ReleaseBook::good();
    if (good.empty() || good == release_) {
        why = "none recorded";
        return false;
    }
    const std::optional<Bytes> bytes = ReleaseBook::saved_manifest(good);
    if (!bytes) {
        why = "its manifest is not saved";
        return false;
    }
    auto m = std::make_shared<Eversion_hybrid>();
    try {
        m->read_file(*bytes);
    } catch (const std::exception& e) {
        why = std::string("its saved manifest cannot be read: ") + e.what();
        return false;
    }
    std::optional<Bytes> digests = file_digests::saved(good);
    if (digests && !file_digests::apply(*m, *digests, why)) {
        why = "its saved digest file does not match its manifest: " + why;
        return false;
    }
    // Offline: every file must be in the cache as it was verified when downloaded.
    if (!offline_start::cached_files_verify(*m, why)) return false;
    version_hybrid->version_api = m->version_api;
    version_hybrid->aot = std::move(m->aot);
    version_hybrid->hotfix = std::move(m->hotfix);
    release_ = good;
    origin_.release = ReleaseBook::number(good);
    manifest_bytes_ = std::make_shared<Bytes>(*bytes);
    digests_bytes_ = digests ? std::make_shared<Bytes>(std::move(*digests)) : nullptr;
    return true;
}

bool _run_hybrid::storage_short() {
    uint64_t need = 0;
    std::set<std::string> names;
    for (const auto* list : {&version_hybrid->aot, &version_hybrid->hotfix})
        for (const Item& f : *list) {
            names.insert(cache_name(*f));
            if (!engine::files().is_file(E_ini::rootData + cache_name(*f)))
                need += static_cast<uint64_t>(std::max(f->length, 0));
        }
    if (need == 0) return false;
    need += need / 10 + (uint64_t{16} << 20);
    auto free_space = [] {
        try {
            Ufile::tryCreatDirectory(E_ini::rootData);
            return engine::files().free_space(E_ini::rootData);
        } catch (const std::exception& e) {
            // A figure we cannot read must not stop the boot; the writes will tell.
            Eutil::log2fileErr("[release] the free space of the cache is unknown:", e);
            return std::numeric_limits<uint64_t>::max();
        }
    };
    if (free_space() >= need) return false;
    // Older releases first, keeping what this boot and a fall-back need, and the files the
    // patches start from until the new files are in place.
    std::set<std::string> keep = {ReleaseBook::good(), release_};
    std::vector<Item> entries = version_hybrid->aot;
    entries.insert(entries.end(), version_hybrid->hotfix.begin(), version_hybrid->hotfix.end());
    names.merge(DeltaUpdate::bases(entries));
    trim_cache(keep, names);
    const uint64_t left = free_space();
    if (left >= need) return false;
    const uint64_t mb = (need - left + (1 << 20) - 1) >> 20;
    Eutil::log2fileErr("[release] not enough storage for the downloads:", need, "bytes needed,",
                       left, "free in", E_ini::rootData);
    // Recorded above, with the figures; the screen gets the short form only.
    if (reports_.error) reports_.error("storage full：need " + std::to_string(mb) + " MB", 2);
    return true;
}

void _run_hybrid::wait_for_storage() {
    if (!waiting_for_storage_) return;
    if (storage_short()) {
        later(1000, "storage check", &_run_hybrid::wait_for_storage);
        return;
    }
    waiting_for_storage_ = false;
    onError(std::nullopt, 0);
    start_group();
}

void _run_hybrid::storage_wait_pressed() {
    wait_for_storage();
}

void _run_hybrid::load_dll() {
    progress(0.2f);
    Eutil::profile_begin();
    downloads_started_ms_ = Eutil::getCurrentMS();
    boot_step::set(boot_step::Step::downloads);
    if (storage_short()) {
        waiting_for_storage_ = true;
        later(1000, "storage check", &_run_hybrid::wait_for_storage);
        return;
    }
    start_group();
}

void _run_hybrid::start_group() {
    group = std::make_unique<UfileGroup>();
    group->title = "aot热更";
    group->log = E_ini::log > 0;
    // The patch index carries the manifest's time mark and comes from its root: both describe
    // the same moment of the same server.
    delta_ = std::make_unique<DeltaUpdate>(manifest_root_, mark_);
    group->customLoadItem = delta_->comparison();
    group->roots = roots_;
    for (const Item& f : version_hybrid->aot) group->addFile(f);
    for (const Item& f : version_hybrid->hotfix) group->addFile(f);
    if (group->_files.empty()) {
        // The group reports nothing for an empty set: nothing to fetch, go on at once.
        progress(0.5f);
        onError(std::nullopt, 0);
        step("modules", Action(this, &_run_hybrid::load_dll_memory));
        return;
    }
    group->onComplete =
        Action([this] { step("modules", Action(this, &_run_hybrid::load_dll_complete)); });
    // Each decode starts from the main queue, once the callers that still hold the file's bytes
    // up the stack have let go of them: the decode then finds them its own and unscrambles them
    // in place instead of copying them.
    group->onFileReady = Fn_file_ready([this](const Item& f) {
        engine::MainQueue::shared().post([self = weak_from_this(), f] {
            if (auto h = self.lock()) h->step("files", Action([&h, &f] { h->decode(f); }));
        });
    });
    group->onProgress =
        Fn_float([this](float p) { step("files", Action([this, p] { load_dll_progress(p); })); });
    group->load();
}

void _run_hybrid::load_dll_progress(float p) {
    progress(p * 0.5f);
}

void _run_hybrid::decode(const Item& f) {
    if (!f->b) return;
    if (!decoder_) decoder_ = std::make_unique<ModuleDecoder>();
    const bool aot = std::find(version_hybrid->aot.begin(), version_hybrid->aot.end(), f) !=
                     version_hybrid->aot.end();
    decoder_->start(f, aot ? "dlaunch-metadata" : "dlaunch-assembly", aot);
}

void _run_hybrid::load_dll_complete() {
    // complete may lead the owner to drop this loader.
    const std::shared_ptr<_run_hybrid> keep = shared_from_this();
    if (group->failed.empty()) {
        progress(0.5f);
        onError(std::nullopt, 0);
        load_dll_memory();
        return;
    }
    failed_ = group->failed;
    if (E_ini::log > 0) Eutil::log2fileErr(Eutil::join("加载失败的资源", failed_));
    ++retry;
    onError("404#retry:" + std::to_string(retry) + " asset:" + failed_.front()->name, 0);
    // Each pass costs the server a request per failed file (and the manager's retries): a file
    // missing for minutes must not be asked for several times a second.
    later(pass_backoff_.next_ms(boot_settings::retry_cap_ms()), "file download",
          &_run_hybrid::reload_failed);
}

void _run_hybrid::reload_failed() {
    if (!group) return;
    group->reLoadFailed();
    Eutil::log2fileErr("第", retry, "次尝试重新加载", Eutil::join("失败资源组：", failed_));
    failed_.clear();
}

void _run_hybrid::load_dll_memory() {
    boot_step::set(boot_step::Step::decoding);
    // After the decodes the group's last reports queued (FIFO).
    engine::MainQueue::shared().post([self = weak_from_this()] {
        if (auto h = self.lock()) h->step("modules", Action(h.get(), &_run_hybrid::start_loading));
    });
}

void _run_hybrid::start_loading() {
    // Decode everything first: a damaged file found halfway must not leave modules loaded that
    // would be loaded again after it is fetched anew. The files have been decoding on the
    // workers since the group reported each one; one whose bytes came in without its decode
    // starting (its step failed) starts here.
    for (const auto* list : {&version_hybrid->aot, &version_hybrid->hotfix})
        for (const Item& f : *list) decode(f);
    if (!decoder_) decoder_ = std::make_unique<ModuleDecoder>();
    E_runtime* host = E_api::runtime;
    if (!host) {
        Eutil::log2fileErr("[hybrid] no frame host (E_api::runtime): the modules cannot load");
        return;
    }
    // From here on one look a frame: no frame waits for a decode, the release's commit or more
    // modules than its budget allows.
    loading_ = Loading::decoding;
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    host->start_routine(engine::Component::Step([self] {
        const std::shared_ptr<_run_hybrid> h = self.lock();
        if (!h) return true;
        // A step that fails ends the routine with the version error (Reports::step).
        bool done = true;
        h->step("modules", Action([&h, &done] { done = h->loading_frame(); }));
        return done;
    }));
}

bool _run_hybrid::loading_frame() {
    if (loading_ == Loading::decoding) {
        if (!decoder_->ready()) return false;
        if (!take_decodes()) return true;
        commit_release();
        loading_ = Loading::committing;
    }
    if (loading_ == Loading::committing) {
        if (!committed_) return false;
        loading_started_ms_ = Eutil::getCurrentMS();
        boot_step::set(boot_step::Step::loading);
        loading_ = Loading::loading;
    }
    // The modules of this frame: at least one, more while the frame's budget lasts.
    const auto& aot = version_hybrid->aot;
    const auto& hotfix = version_hybrid->hotfix;
    const int64_t budget = HostSettings::get_positive_int("frame_budget_us");
    SysWWW* www = E_api::loader;
    const int64_t t0 = www ? www->work_us() : 0;
    const size_t modules = aot.size() + hotfix.size();
    while (next_module_ < modules) {
        const bool is_aot = next_module_ < aot.size();
        const Item& f = is_aot ? aot[next_module_] : hotfix[next_module_ - aot.size()];
        ++next_module_;
        if (!load_module(f, is_aot)) return true;
        if (next_module_ < modules && (!www || www->work_us() - t0 >= budget)) {
            // The rest in the next frame, which need not wait out the frame time.
            engine::wakeup::ring();
            return false;
        }
    }
    summary.load_ms = Eutil::getCurrentMS() - loading_started_ms_;
    // complete may lead the owner to drop this loader.
    const std::shared_ptr<_run_hybrid> keep = shared_from_this();
    if (complete) complete();
    // The decoding memory, released once the game runs rather than on its way.
    decoder_.reset();
    return true;
}

bool _run_hybrid::take_decodes() {
    const auto& aot = version_hybrid->aot;
    const auto& hotfix = version_hybrid->hotfix;
    // The results are taken in manifest order, as if decoded one by one here.
    const std::shared_ptr<const Cdes> pair = ModuleDecoder::key_pair();
    std::vector<Item> again;
    for (const auto* list : {&aot, &hotfix}) {
        for (const Item& f : *list) {
            const ModuleDecoder::Decoded* r = decoder_->find(f);
            if (!r) continue;
            if (r->pair->key != pair->key) {
                // Decoded under a key pair since replaced, and its bytes are gone.
                Eutil::log2fileErr("[hybrid] the key pair changed after decoding, fetching again:",
                                   cache_name(*f));
                again.push_back(f);
                continue;
            }
            try {
                if (r->failure) std::rethrow_exception(r->failure);
                Eutil::decompress_record(r->ms, r->image->bytes().size());
            } catch (const std::exception& e) {
                if (f->url) {
                    // Downloaded and verified against the manifest: the content itself is bad.
                    refuse_file(*f, std::string("does not decode: ") + e.what());
                    return false;
                }
                // A copy reused by its name alone: the cache was damaged, not the content.
                const std::string path = E_ini::rootData + cache_name(*f);
                Eutil::log2fileErr("[hybrid] cached file does not decode, fetching it again:", path,
                                   e);
                try {
                    Ufile::del(path);
                } catch (const std::exception& d) {
                    Eutil::log2fileErr("[hybrid] damaged cached file not deleted:", path, d);
                }
                again.push_back(f);
            }
        }
    }
    if (!again.empty()) {
        boot_step::set(boot_step::Step::downloads);
        decoder_->forget(again);
        download_again(again);
        return false;
    }
    return true;
}

void _run_hybrid::commit_release() {
    const std::vector<Item>& aot = version_hybrid->aot;
    const std::vector<Item>& hotfix = version_hybrid->hotfix;
    summary.download_ms = Eutil::getCurrentMS() - downloads_started_ms_;
    summary.decode_ms += decoder_->decompress_ms();
    for (const auto* list : {&version_hybrid->aot, &version_hybrid->hotfix})
        for (const Item& f : *list) {
            if (f->url) {
                ++summary.downloaded;
                summary.bytes_downloaded += static_cast<uint64_t>(std::max(f->length, 0));
            } else if (const auto patch = delta_ ? delta_->patch_length(*f) : std::nullopt) {
                ++summary.patched;
                summary.bytes_patches += *patch;
                summary.bytes_saved += static_cast<uint64_t>(std::max(f->length, 0)) - *patch;
            } else {
                ++summary.cached;
            }
        }
    // Recorded and committed, and the crash mark armed, before any module loads: a module that
    // crashes the process while it loads counts as a failed start too. The commits sync the
    // store, so they run on a worker; the modules wait for them (committed_), the frames do not.
    start_report::Chosen chosen{release_, origin_, !refused_.empty(), refused_, refused_release_};
    chosen.path = path_;
    chosen.bytes_downloaded = summary.bytes_downloaded + summary.bytes_patches;
    chosen.bytes_saved_by_patches = summary.bytes_saved;
    chosen.files_fetched = static_cast<uint64_t>(summary.downloaded + summary.patched);
    for (size_t i = 0; i < roots_->size(); ++i) chosen.roots[roots_->root(i)] = 0;
    for (const auto* list : {&aot, &hotfix})
        for (const Item& f : *list)
            if (const auto r = f->url ? roots_->served_by(cache_name(*f)) : std::nullopt)
                ++chosen.roots[roots_->root(*r)];
    auto start = std::make_shared<std::string>();
    auto job = [start, chosen, digest = release_, version = version_hybrid->version_api,
                manifest = manifest_bytes_, origin = origin_, digests = digests_bytes_, aot,
                hotfix] {
        start_report::release_chosen(chosen);
        *start = ReleaseBook::record_start(digest, version, *manifest, origin);
        if (digests) {
            file_digests::save(digest, *digests);
            for (const auto* list : {&aot, &hotfix}) file_digests::remember(*list);
        }
    };
    const std::weak_ptr<_run_hybrid> self = weak_from_this();
    // The crash mark is armed here, on the main thread, once the records are in.
    auto then = [self, start] {
        ReleaseBook::open_start(*start);
        if (auto h = self.lock()) h->committed_ = true;
    };
    try {
        engine::WorkerPool::shared().submit(job, then);
    } catch (const std::logic_error&) {
        // The pool is shutting down: the commit must still come first.
        job();
        then();
    }
}

bool _run_hybrid::load_module(const Item& f, bool aot) {
    ModuleDecoder::Decoded* d = decoder_->find(f);
    if (aot) {
        using engine::HotfixRuntime;
        using engine::MetadataMode;
        if (!d) {
            Eutil::log2fileErr("load_aot:" + f->name + " data=none");
            return true;
        }
        const MetadataMode mode = MetadataMode::super_set;
        const int ret =
            HotfixRuntime::load_metadata(std::move(*d->image), mode, std::move(d->digest));
        d->image.reset();
        const std::string text = "load_aot:" + f->name +
                                 ". mode:" + HotfixRuntime::mode_name(mode) +
                                 " ret:" + HotfixRuntime::code_name(ret);
        if (ret != 0) {
            // The assemblies were built against it; running them without it is a guess.
            refuse_file(*f, text + " " + HotfixRuntime::last_error());
            return false;
        }
        Eutil::log2assert(E_ini::log > 0, text);
        return true;
    }
    if (!d) {
        Eutil::log2fileErr("loadAssembly:" + f->name + " data=none");
        return true;
    }
    engine::ModuleImage image = std::move(*d->image);
    d->image.reset();
    const size_t length = image.bytes().size();
    try {
        launch = engine::ManagedRuntime::load_assembly(std::move(image));
    } catch (const engine::ModuleError& e) {
        refuse_file(*f, "loadAssembly:" + f->name + " refused: " + e.what());
        return false;
    }
    Eutil::log2assert(E_ini::log > 0, "loadAssembly:" + f->name + "." + std::to_string(length));
    return true;
}

void _run_hybrid::download_again(const std::vector<Item>& damaged) {
    for (const Item& f : damaged) group->sendBack(f, cdn_pf.value_or("") + cache_name(*f));
    // The pass ends in load_dll_complete, which decodes what came in anew.
    group->reLoadFailed();
}

void _run_hybrid::refuse_file(const Ufile_item& f, const std::string& record) {
    Eutil::log2fileErr("[hybrid] file cannot be used:", cache_name(f), f.url, record);
    // A verified file the runtime refuses: the release fails on this device.
    ReleaseBook::fail_start();
    onError(file_tip(f), 1);
}

}  // namespace dlaunch
