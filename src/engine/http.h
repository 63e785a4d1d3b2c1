#pragma once
// The engine's HTTP client as the download manager polls it. A request is made by the installed
// transport, sent, then polled from the main thread (done?, result, progress, bytes, body) until
// it is done; the transfer itself runs elsewhere (the real transport: one network thread), so a
// poll never blocks. Tests install a scripted transport and step transfers by hand.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

enum class HttpResult {
    in_progress = 0,
    success = 1,
    connection_error = 2,       // DNS, connect, TLS, reset
    protocol_error = 3,         // an HTTP status of 400 or above
    data_processing_error = 4,  // our own write failed, or the body passed its byte limit
};

DLAUNCH_EXPORT const char* to_string(HttpResult r);

// The fields of a multipart form POST.
struct HttpForm {
    struct Field {
        std::string name;
        std::string value;
        std::string file_name;     // non-empty: sent as a file part
        std::string content_type;  // for file parts; empty: application/octet-stream
    };
    std::vector<Field> fields;
    void add_field(std::string name, std::string value) {
        fields.push_back({std::move(name), std::move(value), {}, {}});
    }
    void add_file(std::string name, std::string bytes, std::string file_name,
                  std::string content_type = {}) {
        fields.push_back(
            {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)});
    }
};

// A limit shared by the requests sent in it: at most `limit` of them (at least one) run at once;
// the others wait in the order sent and start as soon as one ends, on the transport's side,
// without waiting for their owner's next poll. The owner may change the limit at any time.
struct HttpLane {
    std::atomic<int32_t> limit = 1;
};

// One request. Owned by whoever made it; main thread only. Destroying a request that is still
// running aborts it.
class DLAUNCH_EXPORT HttpRequest {
  public:
    virtual ~HttpRequest() = default;
    // A body longer than this is aborted as a data processing error; 0 is no limit. Set before
    // send.
    virtual void set_byte_limit(uint64_t limit) = 0;
    virtual void send() = 0;
    virtual bool is_done() const = 0;
    // in_progress until done.
    virtual HttpResult result() const = 0;
    // Empty on success.
    virtual std::string error() const = 0;
    // 0..1 of the announced length (0 while the length is unknown).
    virtual float download_progress() const = 0;
    virtual uint64_t downloaded_bytes() const = 0;
    // Done because the body passed the byte limit (the result is then data_processing_error).
    virtual bool passed_limit() const = 0;
    // Keeps the body in the partial file `path` as it arrives (layout: engine/http_resume.h),
    // never on the caller's thread, so what came before a break is not lost. When `path` holds
    // bytes of an earlier answer, only the rest is asked for (Range, with If-Range their
    // validator): a 206 of the rest, to the total it names, is appended to them; any other
    // answer starts the file over from byte 0 (a 200 as it comes, a 416, a wrong range or another
    // validator by asking again once, without Range). The body of a success is then the whole
    // file, the kept bytes and the new, and the byte limit and counts are of the whole. The file
    // stays: the caller removes it once it has checked the body. An answer that names no
    // validator keeps no file. A file that cannot be written ends nothing (see partial_error);
    // one that cannot be removed is not used again while the transport lives. Any request (with
    // a partial file or not) answered by a 206 for a range it did not ask, or whose body misses
    // the total its Content-Range names, fails as a protocol error. Set before send.
    virtual void set_partial_file(std::string path) = 0;
    // Once done: why the partial file could not be kept, or empty.
    virtual std::string partial_error() const = 0;
    // The body, once done with success; the request no longer holds it afterwards.
    virtual std::vector<uint8_t> take_body() = 0;
    // Ends a running transfer; it is then done with a connection error "aborted".
    virtual void abort() = 0;
    // Releases the transfer's resources; the request answers nothing useful afterwards.
    virtual void dispose() = 0;
    // Once done: the HTTP status of the answer it ended on (the last one after redirects); 0
    // when no status line arrived (a refused connection, an abort before the headers). Last, so
    // the slots of the older members stay where modules built before it look for them.
    virtual int32_t status() const = 0;
    // Once done: the Retry-After header of the answer it ended on, as sent (trimmed), or empty
    // when it had none. Last, as status().
    virtual std::string retry_after() const = 0;
    // Sends this request in `lane` (set before send), ahead of the lane's waiting requests when
    // `urgent`. False when the transport has no lanes and runs every request at once: the owner
    // then keeps to its limit itself. After retry_after(), for the same reason.
    virtual bool set_lane(std::shared_ptr<HttpLane>, bool /*urgent*/) { return false; }
    // Sent in a lane and not yet started there: nothing of it is on the wire.
    virtual bool waiting() const { return false; }
    // The most body bytes per second this transfer receives, on average; 0 is no cap. Set
    // before send. A transport that cannot pace ignores it. Last, as the two before it.
    virtual void set_max_bytes_per_s(uint64_t) {}
};

class DLAUNCH_EXPORT HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    virtual std::unique_ptr<HttpRequest> get(const std::string& url) = 0;
    virtual std::unique_ptr<HttpRequest> post_form(const std::string& url,
                                                   const HttpForm& form) = 0;
    // A POST of `body` as "application/x-www-form-urlencoded".
    virtual std::unique_ptr<HttpRequest> post_urlencoded(const std::string& url,
                                                         const std::string& body) = 0;
    // Trusts the certificates of the PEM file `pem_file` for TLS in addition to the system's,
    // on connections made from now on; empty goes back to the system's alone. Peers and host
    // names are verified whatever is trusted. Throws FileError naming the file when it cannot be
    // read or holds no certificate; what was trusted stays then.
    virtual void set_extra_ca_file(const std::string& pem_file) = 0;
    // Transfers sent and not yet done.
    virtual size_t in_flight() const = 0;
    // Waits up to `ms` of real time for any transfer to make progress or end (for hosts that
    // run a virtual clock faster than the network). Returns at once when nothing is in flight.
    virtual void wait_for_activity(int ms) = 0;
    // A POST of `body` as `content_type` ("application/json"). Last, so the slots of the older
    // members stay where modules built before it look for them.
    virtual std::unique_ptr<HttpRequest> post_body(const std::string& url, const std::string& body,
                                                   const std::string& content_type) = 0;
};

// The installed transport; the real one (libcurl) until set_http replaces it (null restores it).
DLAUNCH_EXPORT HttpTransport& http();
DLAUNCH_EXPORT void set_http(std::shared_ptr<HttpTransport> transport);

}  // namespace dlaunch::engine
