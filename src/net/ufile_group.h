#pragma once
// UfileGroup: brings a set of manifest entries onto the device as one job. Each entry is first
// looked up locally (customLoadItem, by default Ufile::check_load); the others are downloaded
// through E_api::loader from E_ini::cdn_pf + name + "_" + md5, accepted only with the entry's
// length and MD5 digest (and its SHA-256 when it has one), and cached in E_ini::rootData under that
// name. Failed entries collect in `failed` and can be requested again with reLoadFailed. Large
// entries resume where a broken transfer stopped (resume_min_bytes below).
//
// With `roots` set, an entry is downloaded from its root there instead (ContentRoots: after
// two failed attempts at a root, the manager's retries and the group's passes included, it
// moves to the next root), and each attempt's outcome is counted there.
//
// Entries are shared with their owner (the manifest); the group fills in their url, b and aaa.
// Callbacks run on the main thread, inside load when the comparison answers at once, otherwise
// from the download manager's step or, for a downloaded entry, from the main queue once its cache
// file is in place (written and synced on a worker, FolderWrites); their failures are logged,
// never passed on. A group may be
// destroyed at any time, also from its own onComplete: reports that come in afterwards are
// dropped. A group is started once. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/export.h"
#include "io/ufile_item.h"
#include "util/callbacks.h"

namespace dlaunch {

class C_wwwData;

class ContentRoots;

// The comparison step for one entry: must call `complete` exactly once, at once or later, with
// code 0 and the entry's bytes when a usable local copy exists, any other code when the entry
// must be downloaded.
using Fn_load_item =
    engine::Delegate<void(const std::shared_ptr<Ufile_item>& file, const Fn_load_check& complete)>;

// Receives an entry of the group whose bytes have just become present.
using Fn_file_ready = engine::Delegate<void(const std::shared_ptr<Ufile_item>& file)>;

class DLAUNCH_EXPORT UfileGroup {
  public:
    UfileGroup();
    // reset, after dropping this group's requests still waiting in the download queue.
    ~UfileGroup();
    // Requests in flight are bound to this object.
    UfileGroup(const UfileGroup&) = delete;
    UfileGroup& operator=(const UfileGroup&) = delete;

    // In the order added.
    std::vector<std::shared_ptr<Ufile_item>> _files;
    // (size of failed + _succ) / size of _files, after each settled entry but the last.
    Fn_float onProgress;
    // An entry is finished and its bytes are in `b`: a download that passed the length and MD5
    // (and SHA-256) checks (and was renamed into place in the cache, or failed to be, which is
    // logged), or the local copy the comparison step answered with. Once for each entry that gets
    // its bytes in a pass, the last one included, before the onProgress or onComplete that counts
    // it.
    Fn_file_ready onFileReady;
    // Every entry has arrived or failed; the owner inspects `failed`.
    Action onComplete;
    // Every comparison result is in; bytesTotal is final.
    Action onStart;
    // Sum of `length` of the entries that need a download.
    uint64_t bytesTotal = 0;
    // Entries whose download failed in the current pass.
    std::vector<std::shared_ptr<Ufile_item>> failed;
    // Entries whose bytes are present.
    int32_t _succ = 0;
    // For users of the group; the group itself does not act on it.
    bool autoReload = false;
    // Label of the group's log records.
    std::optional<std::string> title;
    // Eutil::getCurrentMS at load.
    int64_t time = 0;
    // Entries whose comparison result has come in.
    int32_t _num = 0;
    // Write the two summary records (comparison done, group done).
    bool log = false;
    // Null means Ufile::check_load.
    Fn_load_item customLoadItem;
    // The run's content roots the entries are downloaded from; null: E_ini::cdn_pf alone.
    std::shared_ptr<ContentRoots> roots;
    // The most bytes per second each of its file downloads receives; 0 is no cap.
    uint64_t bytesPerS = 0;

    // Appends `file` unless this very object is already in the group.
    void addFile(std::shared_ptr<Ufile_item> file);
    // Runs the comparison step for every entry, from the last to the first. A fully present
    // group completes inside this call. Call once, after the entries and callbacks are set.
    void load();
    // Requests every failed entry again, its url carrying one time mark "t=" + E_api::timeNow:
    // joined with "?", or "&" when the url has a query of its own, and replacing the mark an
    // earlier pass added, so the url never grows from pass to pass. False, changing nothing,
    // while the pass is still running or when nothing failed.
    bool reLoadFailed();
    // Sends an entry whose bytes are present but proved unusable (a cached copy that does not
    // decode) back to download from `url`: its bytes are dropped and it counts as failed, so the
    // next reLoadFailed requests it. False, changing nothing, for an entry that is not in the
    // group or whose bytes are not present (or are still being written to the cache).
    bool sendBack(const std::shared_ptr<Ufile_item>& file, std::string url);
    // Drops the callbacks and entries and zeroes the counts; reports of requests still in
    // flight then match no entry and are logged.
    void reset();

    // Entries of at least this many bytes (the host setting resume_min_bytes, 1 MiB when not
    // positive) are downloaded through their partial file, E_ini::rootData + partial_name():
    // a transfer that breaks keeps what arrived there, and the next attempt, in this process
    // or after a restart, asks only for the rest. The file is removed once the entry is
    // verified, and when the whole body proves wrong.
    static int64_t resume_min_bytes();
    static std::string partial_path(const Ufile_item& file);

  private:
    // The group behind a handle of self_, or null once it is destroyed.
    static UfileGroup* live(const std::weak_ptr<UfileGroup>& self);
    void try_load_file(const std::shared_ptr<Ufile_item>& file);
    void on_compared(const std::shared_ptr<Ufile_item>& file, const BytesRef& b, int32_t code);
    // Queues a download of the entry's url, or fails the entry when there is no manager.
    void request(const std::shared_ptr<Ufile_item>& file);
    // The entry whose url the report's request was made with, searched from the last; null if
    // none.
    std::shared_ptr<Ufile_item> getFile(const C_wwwData& e) const;
    void load_onData(C_wwwData& e);
    // The address of the entry at its root now (cdn_pf without roots).
    std::string root_url(const Ufile_item& file) const;
    // One failed attempt of the entry counted at its root; when that moves it to another root
    // its url becomes the address there. True when it moved.
    bool attempt_failed(Ufile_item& file, const std::string& asked);
    // Why a downloaded body is refused, or nothing when it is the entry's file.
    static std::optional<std::string> refusal(const Ufile_item& file, const C_wwwData& e);
    // Writes a verified download to the cache on a worker; stored settles the entry after.
    void store(const std::shared_ptr<Ufile_item>& file);
    void stored(const std::shared_ptr<Ufile_item>& file);
    void drop_partial(const Ufile_item& file);
    void try_start();
    // onFileReady for `file`; false when the group was destroyed meanwhile.
    bool file_ready(const std::shared_ptr<Ufile_item>& file);
    void try_complete();

    // A non-owning handle that dies with the group; callbacks handed out hold it weakly, so
    // answers that come back after destruction are dropped instead of reaching a dead object.
    std::shared_ptr<UfileGroup> self_;
    // The one download callback of the group, so its waiting requests can be found again.
    Fn_www_getData on_data_;
    // Per entry re-requested: its url without the mark, and with the mark last added.
    struct Marked {
        std::string plain;
        std::string marked;
    };
    std::map<const Ufile_item*, Marked> marks_;
    // Entries whose cache write is on a worker: their bytes are in, not yet counted.
    std::set<const Ufile_item*> storing_;
};

}  // namespace dlaunch
