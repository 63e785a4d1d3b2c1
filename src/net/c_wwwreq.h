#pragma once
// C_wwwreq: one queued download request. The manager (SysWWW) owns and recycles these records:
// the one returned by SysWWW::load may be adjusted until its transfer starts, and is handed out
// again by a later load once its final report is done, so requesters must not keep it.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/http.h"
#include "util/callbacks.h"

namespace dlaunch {

class C_wwwreq {
  public:
    // As given; retries mark the attempt's own URL, never this one.
    std::string url;
    // The requester's label; only stored.
    std::string name;
    // false: GET. true: a POST of postForm when set (postData is then ignored), else of
    // postData as URL-encoded form data.
    bool post = false;
    std::shared_ptr<engine::HttpForm> postForm;
    std::string postData;
    Fn_www_getData onData;
    // Carried for requesters; the manager neither sets nor reads it.
    int64_t time = 0;
    // Retries already made.
    int32_t retry = 0;
    // Chooses the plug-in handler that sees the successful result.
    int32_t action = 0;
    // Carried for requesters; the manager neither sets nor reads it.
    bool isWxLoad = false;
    // Most body bytes accepted; a longer body ends the attempt with code 4 (data processing
    // error). 0 is no limit. load sets it back to 0.
    uint64_t maxBytes = 0;
    // Most body bytes per second of each attempt on average; 0 is no cap. load sets it back to 0.
    uint64_t maxBytesPerS = 0;
    // The cache file where the body is kept as it arrives, so a later attempt (a retry, the
    // group's next pass, the next boot) asks only for the rest; empty for none. GET only. The
    // requester removes it once it has checked the body. load sets it back to empty.
    std::string partialFile;
    // A 404 or 410 answer ends the request at once, not retried: for a file whose absence is an
    // answer of its own (the patch index of a server without patches). load sets it back to
    // false.
    bool absenceIsFinal = false;
    // Called with a failed attempt before the manager retries it; it may point `url` elsewhere
    // (another content root) for the retry. load sets it back to null.
    Fn_www_getData onRetry;
};

}  // namespace dlaunch
