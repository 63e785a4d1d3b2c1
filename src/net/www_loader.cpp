/*
 * Carries one attempt of a request from sending to its final record. load builds a GET or POST
 * from the request, applies its limits and sends it; update, called repeatedly, then either
 * reports progress or turns the finished transfer into a body or an error code. An attempt ends
 * once, since update and stopLoad both return early when isComplete is set. reset drops the HTTP
 * request before the record is cleared.
 */
#include "net/www_loader.h"

#include <exception>
#include <string>
#include <utility>

#include "net/sys_www.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

// The URL of attempt number retry + 1; a request's own URL never carries an earlier mark.
std::string attempt_url(const std::string& url, int32_t retry) {
    if (retry <= 0) return url;
    std::string u = url;
    // With retry 2, "a.png" becomes "a.png?__retry=2" and "a.png?v=1" becomes
    // "a.png?v=1&__retry=2".
    u += url.find('?') == std::string::npos ? "?__retry=" : "&__retry=";
    u += std::to_string(retry);
    return u;
}

std::unique_ptr<engine::HttpRequest> make_request(const std::string& url, const C_wwwreq& r) {
    engine::HttpTransport& t = engine::http();
    if (!r.post) return t.get(url);
    if (r.postForm) {
        if (!r.postData.empty())
            Eutil::log2fileErr(url, "postData与postForm同时存在时，只有postForm生效");
        return t.post_form(url, *r.postForm);
    }
    return t.post_urlencoded(url, r.postData);
}

}  // namespace

_wwwLoader::~_wwwLoader() = default;

bool _wwwLoader::load(const SysWWW& sys, std::shared_ptr<C_wwwreq> req, bool urgent) {
    onStart(sys, std::move(req));
    // The parameter was moved from in onStart, so the request is read through this->req from here
    // on.
    url = attempt_url(this->req->url, this->req->retry);
    in_lane = false;
    try {
        www = make_request(url, *this->req);
        in_lane = www->set_lane(sys.lane(), urgent);
        www->set_byte_limit(this->req->maxBytes);
        if (this->req->maxBytesPerS) www->set_max_bytes_per_s(this->req->maxBytesPerS);
        if (!this->req->post && !this->req->partialFile.empty())
            www->set_partial_file(this->req->partialFile);
        www->send();
    } catch (const std::exception& e) {
        www.reset();
        setError(999, "'" + url + "': " + e.what());
    } catch (...) {
        www.reset();
        setError(999, "'" + url + "': the HTTP transport failed");
    }
    return true;
}

void _wwwLoader::update(const SysWWW& sys) {
    if (isComplete) return;
    if (!www) {
        setError(999, "'" + url + "': no HTTP request");
        return;
    }
    if (!www->is_done()) {
        if (www->waiting()) {
            // Each poll in the lane renews the deadline, so a full sys.timeout remains when the
            // transfer begins.
            timeout = sys.timeNow + sys.timeout;
            return;
        }
        onRecv(sys, www->downloaded_bytes(), www->download_progress());
        return;
    }
    const engine::HttpResult kind = www->result();
    status = www->status();
    retryAfter = www->retry_after();
    // The transfer went on in memory; only the next attempt's head start is lost.
    if (const std::string why = www->partial_error(); !why.empty())
        Eutil::log2fileErr("[www] the partial file of", url, "cannot be kept:", why);
    if (kind == engine::HttpResult::success) {
        setComplete(std::make_shared<Bytes>(www->take_body()));
        return;
    }
    const int32_t code = static_cast<int32_t>(kind);
    // Results 2 to 4 keep their number as the error code; any other failure, such as 5, becomes
    // 999.
    setError(code >= 2 && code <= 4 ? code : 999, www->error());
    overLimit = www->passed_limit();
}

void _wwwLoader::stopLoad() {
    if (isComplete) return;
    // The record is closed before the abort, so a later update cannot replace 995 with the aborted
    // request's result.
    err_msg = "user stop load";
    errcode = 995;
    isComplete = true;
    if (www) www->abort();
}

void _wwwLoader::reset() {
    if (www) {
        www->abort();
        www->dispose();
        www.reset();
    }
    C_wwwData::reset();
}

}  // namespace dlaunch
