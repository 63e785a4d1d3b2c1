#pragma once
// A scripted HTTP transport for unit tests. Every request made through it is recorded as a
// FakeHttpRequest that the test keeps and drives by hand between frames: deliver body bytes
// (progress against an announced total), end it with success or with a failure, or leave it
// stalled by doing nothing. The request handed to the caller only reads that record, so the
// record outlives it and still tells afterwards whether it was sent, aborted, disposed or
// destroyed. Main thread only; nothing happens by itself.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http.h"

namespace dlaunch::engine {

class FakeHttpRequest {
  public:
    enum class Method { get, post_form, post_urlencoded, post_body };

    // What was asked for.
    Method method = Method::get;
    std::string url;
    HttpForm form;             // post_form
    std::string body;          // post_urlencoded, post_body
    std::string content_type;  // post_body
    uint64_t byte_limit = 0;
    uint64_t max_bytes_per_s = 0;
    // Where the caller asked the body to be kept as it arrives; empty for none. The fake writes
    // nothing there.
    std::string partial_file;
    // What partial_error() answers once the request is done.
    std::string partial_error;
    // What status() answers once the request has ended; the script sets it (0: no answer
    // came, as after a refused connection).
    int32_t status = 0;
    // What retry_after() answers once the request has ended; the script sets it.
    std::string retry_after;
    // A delivery or an announced total took the body past byte_limit.
    bool limit_passed = false;

    // What the caller did with it.
    bool sent = false;
    // abort() or dispose() ended it while it ran (aborts of an ended request change nothing and
    // are not counted here).
    bool aborted = false;
    bool disposed = false;
    // The caller dropped its request object.
    bool destroyed = false;

    // Sent and not ended.
    bool running() const { return sent && result == HttpResult::in_progress; }

    // The script. Each returns false and changes nothing on a request that has ended; each
    // throws std::logic_error on one that was never sent (the test drives what the caller forgot
    // to send). The byte limit (when set) is kept as the real transport keeps it: a delivery
    // that would take the body past it is refused whole, and an announced total past it is
    // refused before any further byte; either ends the request with a data processing error
    // naming the address and the limit, and the count never passes the limit.
    //
    // The length the server announces (a Content-Length); progress is received / total (0 while
    // it is 0).
    bool announce(uint64_t total);
    // One piece of the body, as the network brings it.
    bool deliver(std::string_view bytes);
    bool deliver(uint64_t count, char fill = '.');
    // Delivers `rest`, then ends with success; the body is everything delivered.
    bool succeed(std::string_view rest = {});
    bool fail(HttpResult kind, std::string text);

    // What the caller reads.
    HttpResult result = HttpResult::in_progress;
    std::string error;
    uint64_t total = 0;
    // Every byte delivered so far (the body until it is taken or disposed).
    std::string received;
    uint64_t received_count = 0;
    float progress() const;

  private:
    void ensure_sent(const char* op) const;
    void end(HttpResult kind, std::string text);
    void pass_limit();
};

class FakeHttpTransport final : public HttpTransport {
  public:
    std::unique_ptr<HttpRequest> get(const std::string& url) override;
    std::unique_ptr<HttpRequest> post_form(const std::string& url, const HttpForm& form) override;
    std::unique_ptr<HttpRequest> post_urlencoded(const std::string& url,
                                                 const std::string& body) override;
    // Recorded in extra_ca_file; nothing is read.
    void set_extra_ca_file(const std::string& pem_file) override { extra_ca_file = pem_file; }
    std::string extra_ca_file;
    size_t in_flight() const override;
    // Nothing moves by itself, so there is nothing to wait for.
    void wait_for_activity(int) override {}
    std::unique_ptr<HttpRequest> post_body(const std::string& url, const std::string& body,
                                           const std::string& content_type) override;

    // Every request made, oldest first; the records live as long as the transport.
    const std::vector<std::shared_ptr<FakeHttpRequest>>& requests() const { return requests_; }
    size_t count() const { return requests_.size(); }
    // The i-th request made; throws std::out_of_range naming the count when there is none.
    FakeHttpRequest& at(size_t i) const;
    FakeHttpRequest& last() const;
    // The requests now running, oldest first.
    std::vector<FakeHttpRequest*> running() const;
    // The newest request made for `url`, or null.
    FakeHttpRequest* find(std::string_view url) const;

  private:
    std::unique_ptr<HttpRequest> make(std::shared_ptr<FakeHttpRequest> r);
    std::vector<std::shared_ptr<FakeHttpRequest>> requests_;
};

}  // namespace dlaunch::engine
