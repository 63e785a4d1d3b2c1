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

    // Starts an attempt of req over the installed HTTP transport, at req's URL with the retry
    // mark of req.retry. A transport that throws ends the attempt at once with code 999.
    // Returns true.
    bool load(const SysWWW& sys, std::shared_ptr<C_wwwreq> req);
    // Polls the HTTP request once; never blocks. Does nothing on an ended attempt.
    void update(const SysWWW& sys);
    // Ends a running attempt with 995 "user stop load" and aborts its request.
    void stopLoad();
    // Aborts and disposes the HTTP request, then clears the record.
    void reset() override;
};

}  // namespace dlaunch
