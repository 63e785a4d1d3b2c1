#pragma once
// The real HTTP client: libcurl transfers on one network thread that owns a curl multi handle,
// so every request of a transport shares its connections (kept alive, HTTP/2 over TLS when the
// server offers it) and its easy handles. The main thread only reads what that thread publishes:
// a transfer's outcome under a lock, its running byte count and progress as atomics, so a poll
// never waits for the network thread, nor that thread for a poll.
//
// Transfers speak only http and https, follow at most 5 redirects, verify TLS peers and host
// names (against the system's certificates and those of set_extra_ca_file), ask for no
// content encoding (bodies are compared byte for byte) and have a connect time-out but no
// overall one: a slow transfer that keeps receiving is never cut off (stalls are the caller's
// to judge). Failures name the address:
//   protocol_error         an HTTP status of 400 or above ("HTTP 404 for <url>"), too many
//                          redirects, a reply that is not HTTP
//   data_processing_error  the body passed its byte limit, or could not be held
//   connection_error       everything else: DNS, connect, TLS, reset, a body shorter than its
//                          Content-Length, an unsupported scheme, abort ("aborted")
// A request's partial file is read and written by the network thread, through the file layer.
#include <memory>
#include <string>

#include "engine/http.h"

namespace dlaunch::engine {

class CurlHttpTransport final : public HttpTransport {
  public:
    // Cheap: the network thread starts with the first send.
    CurlHttpTransport();
    // Ends the transfers still running (their requests report "aborted") and joins the network
    // thread. Requests may outlive their transport; one sent afterwards ends at once with a
    // connection error.
    ~CurlHttpTransport() override;
    CurlHttpTransport(const CurlHttpTransport&) = delete;
    CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

    // Main thread only, like the requests they make.
    std::unique_ptr<HttpRequest> get(const std::string& url) override;
    std::unique_ptr<HttpRequest> post_form(const std::string& url, const HttpForm& form) override;
    std::unique_ptr<HttpRequest> post_urlencoded(const std::string& url,
                                                 const std::string& body) override;
    void set_extra_ca_file(const std::string& pem_file) override;
    size_t in_flight() const override;
    void wait_for_activity(int ms) override;
    std::unique_ptr<HttpRequest> post_body(const std::string& url, const std::string& body,
                                           const std::string& content_type) override;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace dlaunch::engine
