#pragma once
// _run_hybrid: the hot-update loader of one boot. It fetches the manifest "_versionh" fresh from
// E_ini::cdn_pf (never cached), brings every listed file onto the device with one UfileGroup
// (cached copies reused by name, the rest downloaded and verified against length and MD5),
// decodes every file, loads the metadata into the hot-update runtime and then the assemblies
// into the managed runtime, in manifest order, and calls `complete`. Files decode on the worker
// pool from the moment they arrive, into memory files that dlopen reads; the loading step waits
// for those still decoding, so it happens in the frame it always did. A decode takes the bytes
// out of its entry and frees them when done, so the entries hold none once the boot is past
// them.
//
// Beyond that plain road it refuses what it cannot trust:
// - a manifest that its reader refuses (an entry that hostile_entry refuses, a count it cannot
//   hold) is unreadable ("need update app");
// - with a signing key configured (host setting "manifest_key", else DLAUNCH_MANIFEST_KEY: the
//   base64 of a raw Ed25519 public key) the manifest is read only when "_versionh.sig", its
//   detached signature, verifies; a missing or wrong signature is tried again 1 s later.
//   Without a key every boot writes a warning record that the manifest is unverified;
// - every file is decoded before any is loaded: a cached copy that does not decode is deleted
//   and downloaded again in a new pass, so nothing is ever loaded twice; a downloaded file that
//   does not decode, and a module a runtime refuses, stop the boot with the version error.
//
// Reports go to the live launch component Dlaunch::inst (nothing when there is none). Must be
// owned by a std::shared_ptr: the download handlers and the delayed retry hold it weakly, so
// reports that come back after it is gone are dropped. The owner keeps it until `complete` has
// run; destroying it waits for decodes still running. Main thread only; needs the started
// service layer (E_api::loader, E_api::runtime).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boot/eversion_hybrid.h"
#include "net/ufile_group.h"
#include "util/bytes.h"
#include "util/callbacks.h"

namespace dlaunch {

namespace engine {
class Assembly;
}

class _run_hybrid : public std::enable_shared_from_this<_run_hybrid> {
  public:
    // Makes the empty manifest.
    _run_hybrid();
    // Drops complete and the manifest (E_ini::hybrid keeps it) and the group, whose waiting
    // requests are withdrawn.
    ~_run_hybrid();
    _run_hybrid(const _run_hybrid&) = delete;
    _run_hybrid& operator=(const _run_hybrid&) = delete;

    // E_ini::cdn_pf as it was at start.
    std::optional<std::string> cdn_pf;
    // This boot's manifest, published as E_ini::hybrid at start and filled in place.
    std::shared_ptr<Eversion_hybrid> version_hybrid;
    // Called once, after every file is loaded. What it throws is not caught here: it reaches the
    // group's guard (or, for a manifest without files, a guard of the same kind), which logs it.
    Action complete;
    // The download of every listed file; made when the manifest has been read.
    std::unique_ptr<UfileGroup> group;
    // Re-request passes after failed downloads.
    int32_t retry = 0;
    // The assembly loaded last; owned by the managed runtime.
    const engine::Assembly* launch = nullptr;

    // Starts the loader; call once.
    void start(Action complete);
    // setError2(e, t) on the live launch component, and an error record of e when it is present
    // and not empty. An absent e only hides the error window.
    void onError(const std::optional<std::string>& e, int32_t t);

    // The manifest's address at a local time: cdn_pf + "_versionh?_t" + yyyyMMddHHmmssfff.
    static std::string versionh_url(const std::string& cdn_pf, int64_t local_ms);
    // The build's default signing key (base64), empty when the build has none.
    static std::string_view default_manifest_key();

  private:
    // One fetch of the manifest (and its signature): what each transfer brought.
    struct Transfer {
        std::string url;
        bool done = false;
        BytesRef body;
        std::optional<std::string> err_msg;
    };

    void load_versionh();
    void load_versionh_end(C_wwwData& l);
    void load_sig_end(C_wwwData& l);
    // Both transfers of a signed fetch are in.
    void settle_signed();
    void manifest_failed();
    // A new fetch of manifest and signature 1 s later, on the frame clock.
    void load_versionh_later();
    // The guarded step: read, check every entry, start the downloads.
    void read_versionh();
    void load_dll();
    void load_dll_progress(float p);
    void load_dll_complete();
    void load_dll_memory();
    // Puts cached entries that did not decode back into the group as failed downloads and
    // starts a pass for them.
    void download_again(const std::vector<std::shared_ptr<Ufile_item>>& damaged);
    // The version error for one file that cannot be used.
    void refuse_file(const Ufile_item& f, const std::string& record);
    static void progress(float p);

    struct Decode;
    struct Decodes;
    // Starts decoding, on the workers, every entry whose bytes have come in, taking them.
    void decode_arrived();

    // The raw public key when the manifest must be signed.
    std::optional<Bytes> key_;
    // Fetches so far; a report of an older fetch is dropped.
    int32_t attempt_ = 0;
    Transfer manifest_;
    Transfer sig_;
    // The decodes started so far; made with the first.
    std::unique_ptr<Decodes> decodes_;
};

}  // namespace dlaunch
