#pragma once
// _run_hybrid: the hot-update loader of one boot. It fetches the manifest "_versionh" fresh from
// E_ini::cdn_pf (never cached), brings every listed file onto the device with one UfileGroup
// (cached copies reused by name, the rest downloaded and verified against length and MD5),
// decodes every file, loads the metadata into the hot-update runtime and then the assemblies
// into the managed runtime, in manifest order, and calls `complete`. Each file is handed to the
// decode pipeline (ModuleDecoder) the moment the group reports it finished and verified, and
// decodes on the worker pool into a memory file that dlopen reads; the loading step waits for
// those still decoding, so it happens in the frame it always did. A decode takes the bytes out of
// its entry and frees them when done, so the entries hold none once the boot is past them.
//
// Beyond that plain road it refuses what it cannot trust:
// - a manifest that its reader refuses (an entry that hostile_entry refuses, a count it cannot
//   hold) is unreadable ("need update app");
// - with signing keys configured (host setting "manifest_key", else DLAUNCH_MANIFEST_KEY: base64
//   raw Ed25519 public keys separated by ",") the manifest is read only when "_versionh.sig",
//   its signed release envelope, passes the release gate (signature, digest, seq, expiry); a
//   missing or refused envelope is tried again later.
//   Without a key every boot writes a warning record that the manifest is unverified;
// - a failed manifest fetch, a refused signature and a pass that left files failed are tried
//   again after a capped exponential backoff with jitter (host setting "retry_cap_ms"), and the
//   manifest and its signature are refused past their byte limits ("max_manifest_bytes",
//   "max_signature_bytes");
// - without a verified manifest within offline_after_s of the boot's first request, the owner
//   may have it boot the good release from the cache instead (offline_start,
//   boot/offline_start.h); a track envelope marked "update optional" boots the good release at
//   once and the chosen one downloads after the entry point, and a release downloaded that
//   way before boots from the cache (boot/optional_update.h);
// - where the track envelope names the release's digest file ("_releases/R/_sha256_<hex>",
//   fetched beside the manifest), every file is also checked by its SHA-256 (file_digests): a
//   download, a patched rebuild, a resumed file, a cached one when a release first uses it, and
//   the crash-loop fall-back's; one whose MD5 matches and SHA-256 does not is refused like a
//   wrong file, deleted and fetched again;
// - every file is decoded before any is loaded: a cached copy that does not decode is deleted
//   and downloaded again in a new pass, so nothing is ever loaded twice; a downloaded file that
//   does not decode, and a module a runtime refuses, stop the boot with the version error.
//
// It reports through the callbacks given to start (Reports, which the launch component Dlaunch
// points at its screen) and knows no screen of its own. Every call into it from the download
// manager, the group and the frame host is a boot step run through Reports::step, so a failure
// escaping one shows the version error. Must be owned by a std::shared_ptr: the download handlers
// and the delayed retry hold it weakly, so reports that come back after it is gone are dropped. The
// owner keeps it until `complete` has run; destroying it waits for decodes still running. Main
// thread only; needs the started service layer (E_api::loader, E_api::runtime).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boot/eversion_hybrid.h"
#include "boot/release_book.h"
#include "boot/release_gate.h"
#include "boot/trust_store.h"
#include "engine/export.h"
#include "net/ufile_group.h"
#include "util/backoff.h"
#include "util/bytes.h"
#include "util/callbacks.h"
#include "util/track_envelope.h"

namespace dlaunch {

namespace engine {
class Assembly;
}
class ContentRoots;
class DeltaUpdate;
class ModuleDecoder;

class _run_hybrid : public std::enable_shared_from_this<_run_hybrid> {
  public:
    // Makes the empty manifest.
    _run_hybrid();
    // Drops complete and the manifest (E_ini::hybrid keeps it) and the group, whose waiting
    // requests are withdrawn.
    ~_run_hybrid();
    _run_hybrid(const _run_hybrid&) = delete;
    _run_hybrid& operator=(const _run_hybrid&) = delete;

    // What the loader tells its owner while it runs, on the main thread. An empty error or
    // progress is not told; an empty step runs the step with its failure logged.
    struct Reports {
        // An error for the screen: t as Dlaunch::setError2 takes it (0 network, 1 version,
        // 2 storage); an absent text hides the error window.
        std::function<void(const std::optional<std::string>& text, int32_t t)> error;
        // The boot's progress so far, 0 to 0.5 (the loader's share).
        std::function<void(float p)> progress;
        // Runs f, one step of the boot named `label` (a static text), and deals with what
        // escapes it as a failed boot step (Dlaunch::boot_step: an error record and the version
        // error).
        std::function<void(const char* label, const Action& f)> step;
        // The start took one of the paths of path() (told once, when it is known).
        std::function<void(const std::string& path)> path;
    };

    // E_ini::cdn_pf as it was at start.
    std::optional<std::string> cdn_pf;
    // This boot's manifest, published as E_ini::hybrid at start and filled in place.
    std::shared_ptr<Eversion_hybrid> version_hybrid;
    // Called once, after every file is loaded. What it throws is a failed boot step
    // (Reports::step): an error record and the version error.
    Action complete;
    // The download of every listed file; made when the manifest has been read.
    std::unique_ptr<UfileGroup> group;
    // Re-request passes after failed downloads.
    int32_t retry = 0;
    // The assembly loaded last; owned by the managed runtime.
    const engine::Assembly* launch = nullptr;

    // What this boot cost, for its summary record.
    struct Summary {
        int64_t manifest_ms = 0, download_ms = 0, decode_ms = 0, load_ms = 0;
        int32_t cached = 0, downloaded = 0, patched = 0;
        uint64_t bytes_downloaded = 0, bytes_patches = 0, bytes_saved = 0;
    };
    Summary summary;

    // Starts the loader, which reports through `reports`; call once. After a successful
    // offline_start it boots the good release from the cache and fetches nothing.
    void start(Reports reports, Action complete);
    // Whether this boot has read a verified manifest (or taken the good release in its place).
    bool has_release() const { return !release_.empty(); }
    // The offline start (boot/offline_start.h): boots the track's good release from the cache in
    // place of a manifest that has not come, `reason` saying what kept it. Before start it only
    // prepares (start then boots it); after start it drops the fetches under way. False with
    // why when there is a manifest already, or no good release that verifies and that its
    // envelope still allows.
    bool offline_start(const std::string& reason, std::string& why);
    // What kept the manifest away lately; empty when nothing has failed.
    const std::string& last_failure() const { return last_failure_; }
    // How this start came to its release when it is none of the plain ones: "offline",
    // "deferred" (the good release while an optional update downloads), "ready" (an optional
    // update downloaded before); empty otherwise.
    const std::string& path() const { return path_; }
    // The game's entry point has returned: a deferred optional update starts downloading in the
    // background (boot/optional_update.h).
    void entry_returned();
    // The boot's summary record, once the files are loaded: the release, the files from the
    // cache, downloaded and rebuilt from patches (with the bytes those saved), and the
    // milliseconds of each phase (`query_ms` is the caller's).
    std::string summary_record(int64_t query_ms) const;
    // The wait button of a storage error: look at the free space again now.
    void storage_wait_pressed();
    // The error report (Reports::error) of e and t, and an error record of e when it is present
    // and not empty. An absent e only hides the error window.
    void onError(const std::optional<std::string>& e, int32_t t);

    // The manifest's address at a local time: cdn_pf + "_versionh?_t" + yyyyMMddHHmmssfff.
    static std::string versionh_url(const std::string& cdn_pf, int64_t local_ms);
    // The build's default signing key (base64), empty when the build has none.
    static std::string_view default_manifest_key();
    // The key the manifest must be signed with: the setting "manifest_key", else `built_in`.
    // With a built-in key an empty setting (a debug override may be empty) is refused with an
    // error record and the built-in key stays: only a build without a key reads manifests
    // unverified.
    static std::string manifest_key(std::string_view built_in);
    // The build's default game id (DLAUNCH_GAME_ID), empty when the build has none.
    static std::string_view default_game_id();
    // The track envelope's address: cdn_pf + "_tracks/" + track + ".sig" + mark.
    static std::string track_url(const std::string& cdn_pf, const std::string& track,
                                 const std::string& mark);
    // A release's manifest: cdn_pf + "_releases/R/_versionh_" + its SHA-256.
    static std::string release_url(const std::string& cdn_pf,
                                   const TrackEnvelope::Pointer& release);
    // A release's digest file: cdn_pf + "_releases/R/_sha256_" + its SHA-256.
    static std::string digests_url(const std::string& cdn_pf, uint64_t release,
                                   const std::string& sha256);

  private:
    // One fetch of the manifest (and its signature): what each transfer brought.
    struct Transfer {
        std::string url;
        bool done = false;
        BytesRef body;
        std::optional<std::string> err_msg;
    };

    void load_versionh();
    // The host settings that the start reads (keys, game, track); false after the version
    // error. Once only.
    bool configure();
    // The version-1 files: "_versionh" (and "_versionh.sig" when signed) with the time mark.
    void load_plain_versionh();
    // The track envelope, then the manifest of the release it gives this device.
    void load_track();
    void load_track_end(C_wwwData& l);
    // The track envelope `body` came: checked (a halt envelope with the one it narrows, given
    // or found), then the release it gives this device fetched.
    void settle_track(const BytesRef& body, std::optional<std::string> narrowed = std::nullopt);
    // With a root of trust (run_hybrid_trust.cpp): the root from the host setting trust_root or
    // the build's, with the newest stored version; false after the version error when it
    // cannot be used. True and nothing done without one.
    bool open_trust();
    // Fetches "_root/N+1.root" for the newest trusted N, then the track envelope once the
    // server has no newer version.
    void load_root();
    void load_root_end(C_wwwData& l);
    // For a halt envelope in `body`, the envelope it narrows: the stored one of the track when
    // it is that one, else "_tracks/TRACK.narrows.sig" is fetched and false returned (its
    // answer settles the track). True when settle_track can go on now.
    bool find_narrowed(const BytesRef& body);
    void load_narrowed_end(C_wwwData& l);
    void load_release_end(C_wwwData& l);
    void load_digests_end(C_wwwData& l);
    // The release's manifest (and its digest file, when the envelope names one) are in and
    // verified: read them.
    void settle_release();
    // A track envelope or its release that cannot be used: `record`, the error `tip` and a
    // new fetch after the manifest's backoff.
    void refuse_track(const std::string& record, const std::string& tip);
    void load_versionh_end(C_wwwData& l);
    // The version-1 manifest (and signature) are in and no track stands in their way.
    void settle_plain();
    void load_sig_end(C_wwwData& l);
    // Both transfers of a signed fetch are in.
    void settle_signed();
    void manifest_failed();
    // A new fetch of manifest and signature after the manifest's backoff, on the frame clock.
    void load_versionh_later();
    // Runs f as the boot step `label` (a static text), through Reports::step.
    void step(const char* label, const Action& f);
    // Runs step ms later on the frame clock as the boot step `label` (a static text), unless
    // the loader is gone by then.
    void later(int64_t ms, const char* label, void (_run_hybrid::*step)());
    // The paced re-request pass of the files the last pass left failed.
    void reload_failed();
    // The guarded step: read, check every entry, start the downloads.
    void read_versionh();
    // The crash-loop check of the manifest just read: true to go on (with it, or with the last
    // good release in its place); false after the version error.
    bool admit_release();
    // Replaces the manifest by the good release's saved one when every file it lists is in the
    // cache as downloaded; else false with why.
    bool fall_back_to_good(std::string& why);
    // The track envelope chose `chosen`, not the good release: boots a ready optional update
    // from the cache, or for an optional one the good release at once (the update downloading
    // after the entry point). False when neither applies and the chosen release is fetched.
    bool take_optional(const TrackEnvelope::Pointer& chosen);
    // Whether the cache's file system lacks room for the downloads (after trimming older
    // releases); shows the storage error when it does.
    bool storage_short();
    void wait_for_storage();
    void load_dll();
    void start_group();
    void load_dll_progress(float p);
    void load_dll_complete();
    void load_dll_memory();
    // Puts cached entries that did not decode back into the group as failed downloads and
    // starts a pass for them.
    void download_again(const std::vector<std::shared_ptr<Ufile_item>>& damaged);
    // The version error for one file that cannot be used.
    void refuse_file(const Ufile_item& f, const std::string& record);
    void progress(float p);

    // Starts decoding `f`'s bytes, taking them; nothing when it has none. The group calls it
    // for each file it reports finished and verified (onFileReady).
    void decode(const std::shared_ptr<Ufile_item>& f);

    // The raw public keys one of which must sign the release; none: the manifest is unsigned.
    std::vector<Bytes> keys_;
    // With a root of trust: its chain, and who signs track envelopes under its newest version
    // (whose release keys are keys_ then); roots fetched this boot.
    std::optional<trust_store::Chain> chain_;
    std::optional<release_gate::Trust> trust_;
    int32_t roots_fetched_ = 0;
    Transfer root_;
    // The track envelope being settled, and the envelope a halt envelope narrows (empty: none).
    BytesRef track_body_;
    std::string narrowed_;
    // Fetches so far; a report of an older fetch is dropped.
    int32_t attempt_ = 0;
    Transfer manifest_;
    Transfer sig_;
    Transfer track_env_;
    // The host settings game_id and track as read at start, and whether the release comes
    // through the track envelope (a signed build with a game, or an unsigned build).
    std::string game_, track_;
    bool tracked_ = false;
    // What decides this fetch: nothing yet, the version-1 files (an unsigned build whose track
    // envelope did not come), or the track (or a failure already settled).
    enum class TrackAnswer { pending, absent, taken } track_answer_ = TrackAnswer::pending;
    // This fetch's time mark ("?_t..."), which the manifest (or track envelope) and the patch
    // index carry.
    std::string mark_;
    // The track envelope this boot admitted, and where the booted release came from.
    std::optional<TrackEnvelope> envelope_;
    // The SHA-256 of the digest file the envelope names for the chosen release (empty: none),
    // its fetch, and whether this fetch of the release has been read or refused already.
    std::string digests_sha_;
    Transfer digests_;
    bool release_settled_ = false;
    ReleaseBook::Origin origin_;
    // Pauses between manifest fetches that failed, and between file passes; reset by a success.
    Backoff manifest_backoff_;
    Backoff pass_backoff_;
    // The failed files of the last pass as it reported them, until they are requested again.
    std::vector<std::shared_ptr<Ufile_item>> failed_;
    // The release being booted (its manifest's digest and bytes), and the one it replaced after
    // a crash loop.
    std::string release_;
    BytesRef manifest_bytes_;
    // The booted release's digest file; null when it has none.
    BytesRef digests_bytes_;
    std::string rolled_back_from_;
    // The release refused as bad when rolled back: its digest and number.
    std::string refused_;
    uint64_t refused_release_ = 0;
    int64_t started_ms_ = 0;
    int64_t downloads_started_ms_ = 0;
    bool waiting_for_storage_ = false;
    // configure ran (and passed); start ran; this boot runs the good release offline.
    bool configured_ = false, started_ = false, offline_ = false;
    // What kept the manifest away lately, for the offline start's record.
    std::string last_failure_;
    // See path(); and the optional release that downloads once the game runs.
    std::string path_;
    std::optional<TrackEnvelope::Pointer> deferred_;
    // Given to start.
    Reports reports_;
    // The decodes started so far; made with the first, dropped once the files are loaded.
    std::unique_ptr<ModuleDecoder> decoder_;
    // The group's comparison step, which rebuilds changed files from patches where it can.
    std::unique_ptr<DeltaUpdate> delta_;
    // The run's content roots: cdn_pf, then the host setting cdn_fallbacks. The files come
    // from them (UfileGroup::roots), and so do the envelopes and manifests, which are signed:
    // each fetch of them asks the root manifest_root_, which moves on as the files' do, with
    // the key manifest_key_ (a new one once no root is left, to start over at the first).
    std::shared_ptr<ContentRoots> roots_;
    std::string manifest_root_;
    std::string manifest_key_ = "_versionh";
    int32_t manifest_rounds_ = 0;
    // The downloaded files per root, for the summary record and the start report.
    std::string roots_record() const;
};

}  // namespace dlaunch
