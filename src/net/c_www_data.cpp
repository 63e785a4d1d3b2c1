/*
 * Takes one transfer record through an attempt: onStart wipes the last results and sets the stall
 * deadline, onRecv moves it on while bytes arrive, and setComplete, setError or a stall ends the
 * attempt by setting isComplete.
 */
#include "net/c_www_data.h"

#include <utility>

#include "net/sys_www.h"

namespace dlaunch {

C_wwwData::~C_wwwData() = default;

void C_wwwData::reset() {
    req.reset();
    rawData.reset();
    url.clear();
    err_msg.reset();
}

void C_wwwData::onStart(const SysWWW& sys, std::shared_ptr<C_wwwreq> r) {
    req = std::move(r);
    progress = 0;
    bytesLoaded = 0;
    rawData.reset();
    err_msg.reset();
    errcode = 0;
    status = 0;
    retryAfter.clear();
    overLimit = false;
    isComplete = false;
    progress_evt = 0;
    time = sys.timeNow;
    timeout = sys.timeNow + sys.timeout;
}

void C_wwwData::setComplete(BytesRef d) {
    // The size must be read before d is moved from; a null body counts as 0 bytes.
    bytesLoaded = d ? d->size() : 0;
    rawData = std::move(d);
    isComplete = true;
}

void C_wwwData::setError(int32_t code, std::string msg) {
    err_msg = std::move(msg);
    errcode = code == 0 ? 999 : code;
    isComplete = true;
}

void C_wwwData::onRecv(const SysWWW& sys, uint64_t bl, float p) {
    // A poll exactly at the deadline still waits: with timeout at 5000, an unchanged count ends
    // the attempt from 5001 on.
    if (bl != bytesLoaded) {
        bytesLoaded = bl;
        progress = p;
        timeout = sys.timeNow + sys.timeout;
    } else if (timeout < sys.timeNow) {
        progress = 1;
        errcode = 998;
        err_msg = "timeout";
        isComplete = true;
    }
}

}  // namespace dlaunch
