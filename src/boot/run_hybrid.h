#pragma once
// _run_hybrid: the hot-update loader of one boot. It fetches the manifest "_versionh" fresh from
// E_ini::cdn_pf (never cached), brings every listed file onto the device with one UfileGroup
// (cached copies reused by name, the rest downloaded and verified against length and MD5),
// decodes every file, loads the metadata into the hot-update runtime and then the assemblies
// into the managed runtime, in manifest order, and calls `complete`. Each file is handed to the
// decode pipeline (ModuleDecoder) the moment the group reports it finished and verified, and
// decodes on the worker pool into a memory file that dlopen reads. Then a frame routine looks once
// a frame whether the decodes are done, commits the release's records on a worker, and loads the
// modules once that commit is in, as many a frame as the host setting frame_budget_us allows (at
// least one): no frame waits for a worker. A decode takes the bytes out of its entry and frees
// them when done, so the entries hold none once the boot is past them.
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

    // Starts the loader, which reports through `reports`; call once.
    void start(Reports reports, Action complete);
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

  private:
    // One fetch of the manifest (and its signature): what each transfer brought.
    struct Transfer {
        std::string url;
        bool done = false;
        BytesRef body;
        std::optional<std::string> err_msg;
    };

    void load_versionh();
    // The version-1 files: "_versionh" (and "_versionh.sig" when signed) with the time mark.
    void load_plain_versionh();
    // The track envelope, then the manifest of the release it gives this device.
    void load_track();
    void load_track_end(C_wwwData& l);
    void load_release_end(C_wwwData& l);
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
    // Whether the cache's file system lacks room for the downloads (after trimming older
    // releases); shows the storage error when it does.
    bool storage_short();
    void wait_for_storage();
    void load_dll();
    void start_group();
    void load_dll_progress(float p);
    void load_dll_complete();
    // Every file is in: the loading starts from the main queue (start_loading).
    void load_dll_memory();
    // Starts the decodes not started yet and the frame routine that takes the decodes, commits
    // the release's records on a worker and loads the modules.
    void start_loading();
    // One frame of it; true once it has ended (loaded, or stopped by a refused file).
    bool loading_frame();
    // Checks every decode; false when the boot cannot go on with them (a file refused, or
    // damaged copies sent back to download).
    bool take_decodes();
    // The boot's summary figures and the release's records, committed on a worker.
    void commit_release();
    // Loads one module; false when it was refused (the version error shows).
    bool load_module(const std::shared_ptr<Ufile_item>& f, bool aot);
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
    std::string rolled_back_from_;
    // The release refused as bad when rolled back: its digest and number.
    std::string refused_;
    uint64_t refused_release_ = 0;
    int64_t started_ms_ = 0;
    int64_t downloads_started_ms_ = 0;
    bool waiting_for_storage_ = false;
    // Given to start.
    Reports reports_;
    // Where the loading routine is: waiting for the decodes, for the release's commit, or
    // loading modules (the next one's place in aot then hotfix).
    enum class Loading { decoding, committing, loading } loading_ = Loading::decoding;
    bool committed_ = false;
    size_t next_module_ = 0;
    int64_t loading_started_ms_ = 0;
    // The decodes started so far; made with the first, dropped once the files are loaded.
    std::unique_ptr<ModuleDecoder> decoder_;
    // The group's comparison step, which rebuilds changed files from patches where it can.
    std::unique_ptr<DeltaUpdate> delta_;
};

}  // namespace dlaunch
