#pragma once
// C_wwwData: the state and result of one transfer attempt of a download, as the requester's
// callback sees it. The manager's loaders are these records; one handed to a callback is valid
// during that call only (the loader is reset and reused afterwards), except rawData, whose array
// the requester may keep. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/export.h"
#include "net/c_wwwreq.h"
#include "util/bytes.h"

namespace dlaunch {

class SysWWW;

class DLAUNCH_EXPORT C_wwwData {
  public:
    virtual ~C_wwwData();

    // Clears req, rawData, url and err_msg.
    virtual void reset();

    std::shared_ptr<C_wwwreq> req;
    // The body; set only after a successful transfer.
    BytesRef rawData;
    // This attempt's URL: the request's plus its retry mark.
    std::string url;
    // 0..1 as last reported by the HTTP client; 1 after a stall time-out.
    float progress = 0;
    // Body bytes received so far; after success the length of rawData.
    uint64_t bytesLoaded = 0;
    // "" in a new record, absent after onStart and reset.
    std::optional<std::string> err_msg = std::string();
    // 0 none, 2/3/4 connection/protocol/data processing error of the HTTP client, 995 stopped,
    // 998 stall time-out, 999 other.
    int32_t errcode = 0;
    // The body passed the request's maxBytes (errcode 4). Such an attempt is not retried: the
    // same address would send the same body.
    bool overLimit = false;
    // Manager time (ms) at which this attempt started.
    int64_t time = 0;
    bool isComplete = false;
    // progress at the last progress event of this attempt.
    float progress_evt = 0;
    // The attempt times out when the manager time passes this without new bytes.
    int64_t timeout = 0;
    // The HTTP status of the attempt's answer; 0 while none came (a refused connection, a
    // stall before the headers).
    int32_t status = 0;
    // The Retry-After header of that answer, as sent; empty when it had none.
    std::string retryAfter;

    // Begins an attempt of r at sys.timeNow.
    void onStart(const SysWWW& sys, std::shared_ptr<C_wwwreq> r);
    void setComplete(BytesRef d);
    // A code of 0 is stored as 999.
    void setError(int32_t code, std::string msg);
    // A poll of the running attempt: bl bytes received, progress p. New bytes move the stall
    // deadline on; none past it end the attempt with 998 "timeout".
    void onRecv(const SysWWW& sys, uint64_t bl, float p);
};

}  // namespace dlaunch
