#pragma once
// SysWWW_plugins: the process-wide cache of pictures fetched by URL, one shared entry
// (C_wwwCustom) per URL. Requesters are called back when the picture is ready, or at once when
// it already is. With a relative name the cache first looks for a local copy under that name
// (E_ini::rootBase, then the packaged assets) and downloads only without one, or when the copy
// does not decode (a copy in rootBase is then deleted); a downloaded picture is copied to disk
// under the name. A name that would leave the base root (absolute, or with a ".." component)
// is never used as a path: the picture is downloaded and shown, but not looked up or copied. A
// failed download or decode still completes the entry, with the placeholder (or no) texture.
//
// Finished entries are watched by tick (an E_task update action while any are watched) and
// disposed of no sooner than 10 s after they finished and 10 s after their last user was seen
// gone. Downloads go through E_api::loader, so requests need the started service layer
// (std::logic_error otherwise). Callback failures are logged; the other callbacks still run.
// Main thread only.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/export.h"
#include "net/c_www_custom.h"
#include "util/bytes.h"
#include "util/callbacks.h"

namespace dlaunch {

class C_wwwData;

class DLAUNCH_EXPORT SysWWW_plugins {
  public:
    static SysWWW_plugins inst;

    SysWWW_plugins(const SysWWW_plugins&) = delete;
    SysWWW_plugins& operator=(const SysWWW_plugins&) = delete;

    // Every live entry by URL, finished or not.
    std::map<std::string, std::shared_ptr<C_wwwCustom>> _db;
    // Finished entries under watch for disposal, in order of completion.
    std::vector<std::shared_ptr<C_wwwCustom>> _unused;

    // Requests the picture at url for `complete` (and `progress` while it downloads). `name`, when
    // not empty, is the relative file name of the picture; the first request's name stays the
    // entry's (a different later one is warned about, but still looked up for that request).
    // Each call for an unfinished entry starts its own lookup or download; loadNow puts the
    // download at the head of the manager's queue.
    void downloadTexture(const std::string& url, const std::string& name,
                         const Fn_www_getCustom& complete, const Fn_www_getCustom& progress,
                         bool loadNow = false);

    // The download callback's two halves: a progress event and the final report of el.req's URL.
    // A report for an unknown or already finished entry is dropped.
    void loader_progress(C_wwwData& el);
    void load_complete(C_wwwData& el);
    // Decodes b (an asset archive whose first asset is the texture, else an image file) into d,
    // then completes d and puts it under watch. Null or empty b keeps the placeholder, and so
    // does a picture that does not decode within engine::Texture::max_pixels() (with a record).
    void parseTexture(const std::shared_ptr<C_wwwCustom>& d, const BytesRef& b);
    // One disposal check of the watched entries.
    void tick();
    // Destroys d's texture and obj at once and forgets them.
    void dispose(C_wwwCustom& d);

  private:
    SysWWW_plugins() = default;

    void on_data(C_wwwData& el);
    void request(const std::shared_ptr<C_wwwCustom>& d, const std::string& name, bool loadNow);
    // Writes the downloaded bytes under d's name; a failure is logged, never passed on.
    static void keep_copy(const C_wwwCustom& d, const Bytes& b);
    // b's picture into d's texture; false, with the decoder's words in `why`, when b holds none.
    static bool decode(C_wwwCustom& d, const Bytes& b, std::string& why);
    // Completes d, calls its requesters back and puts it under watch.
    void finish(const std::shared_ptr<C_wwwCustom>& d);
};

}  // namespace dlaunch
