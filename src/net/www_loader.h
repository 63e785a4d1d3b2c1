#pragma once
// _wwwLoader: one active transfer of the download manager (SysWWW), which owns, pools and reuses
// it. The manager hands the loader itself to callbacks, as its C_wwwData. Main thread only.
#include <memory>

#include "engine/http.h"
#include "net/c_www_data.h"

namespace dlaunch {

class _wwwLoader : public C_wwwData {
  public:
    ~_wwwLoader() override;

    // The HTTP request in flight; null while idle.
    std::unique_ptr<engine::HttpRequest> www;

    // The attempt was sent in the manager's lane, which the transport runs.
    bool in_lane = false;

    // Starts an attempt of req over the installed HTTP transport, at req's URL with the retry
    // mark of req.retry, in the manager's lane (ahead of its waiting requests when urgent). A
    // transport that throws ends the attempt at once with code 999. Returns true.
    bool load(const SysWWW& sys, std::shared_ptr<C_wwwreq> req, bool urgent = false);
    // Polls the HTTP request once; never blocks. Does nothing on an ended attempt. The stall
    // clock does not run while the request waits in the lane.
    void update(const SysWWW& sys);
    // Ends a running attempt with 995 "user stop load" and aborts its request.
    void stopLoad();
    // Aborts and disposes the HTTP request, then clears the record.
    void reset() override;
};

}  // namespace dlaunch
