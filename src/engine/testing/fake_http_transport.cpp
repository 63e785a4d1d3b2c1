#include "engine/testing/fake_http_transport.h"

#include <stdexcept>
#include <utility>

namespace dlaunch::engine {

namespace {

// What the caller holds: a view of the record, which the transport keeps.
class FakeHandle final : public HttpRequest {
  public:
    explicit FakeHandle(std::shared_ptr<FakeHttpRequest> r) : r_(std::move(r)) {}
    // The test is running(), so dropping a request that was never sent marks it destroyed but not
    // aborted.
    ~FakeHandle() override {
        // As with a real request, dropping a running one aborts it.
        if (r_->running()) abort();
        r_->destroyed = true;
    }

    void set_byte_limit(uint64_t limit) override { r_->byte_limit = limit; }
    void set_max_bytes_per_s(uint64_t rate) override { r_->max_bytes_per_s = rate; }
    void send() override { r_->sent = true; }
    bool is_done() const override { return r_->result != HttpResult::in_progress; }
    HttpResult result() const override { return r_->result; }
    std::string error() const override { return r_->error; }
    float download_progress() const override { return r_->progress(); }
    uint64_t downloaded_bytes() const override { return r_->received_count; }
    int32_t status() const override {
        return r_->result == HttpResult::in_progress ? 0 : r_->status;
    }
    std::string retry_after() const override {
        return r_->result == HttpResult::in_progress ? std::string() : r_->retry_after;
    }
    bool passed_limit() const override { return r_->limit_passed; }
    void set_partial_file(std::string path) override { r_->partial_file = std::move(path); }
    std::string partial_error() const override {
        return r_->result == HttpResult::in_progress ? std::string() : r_->partial_error;
    }
    std::vector<uint8_t> take_body() override {
        if (r_->result != HttpResult::success) return {};
        std::vector<uint8_t> body(r_->received.begin(), r_->received.end());
        r_->received.clear();
        return body;
    }
    void abort() override {
        if (r_->result != HttpResult::in_progress) return;
        r_->aborted = true;
        r_->result = HttpResult::connection_error;
        r_->error = "aborted";
    }
    void dispose() override {
        // As with a real request, disposing of a running one ends it.
        abort();
        r_->disposed = true;
        r_->received.clear();
        r_->received.shrink_to_fit();
    }

  private:
    std::shared_ptr<FakeHttpRequest> r_;
};

}  // namespace

// Runs before the running() test in each script call, so a request that was never sent throws
// instead of returning false like one that has ended.
void FakeHttpRequest::ensure_sent(const char* op) const {
    if (!sent)
        throw std::logic_error(std::string("FakeHttpRequest::") + op + ": '" + url +
                               "' was never sent");
}

void FakeHttpRequest::end(HttpResult kind, std::string text) {
    result = kind;
    error = std::move(text);
}

// Success counts as 1 even when no total was announced. Otherwise 50 bytes of 200 give 0.25, and a
// body longer than its announced total stays at 1.
float FakeHttpRequest::progress() const {
    if (result == HttpResult::success) return 1;
    if (total == 0) return 0;
    if (received_count >= total) return 1;
    return static_cast<float>(static_cast<double>(received_count) / static_cast<double>(total));
}

void FakeHttpRequest::pass_limit() {
    limit_passed = true;
    end(HttpResult::data_processing_error,
        "'" + url + "': body passed its limit of " + std::to_string(byte_limit) + " bytes");
}

bool FakeHttpRequest::announce(uint64_t t) {
    ensure_sent("announce");
    if (!running()) return false;
    // Stored before the limit is checked, so the record shows the announced length even when it is
    // refused. A limit of 10 accepts a total of 10 and refuses 11; a limit of 0 means none.
    total = t;
    // Like the real transport, a length past the limit is refused before its first byte.
    if (byte_limit > 0 && t > byte_limit) pass_limit();
    return true;
}

// With a limit of 10 and 8 bytes received, 2 more fit, while 3 end the request with the count
// still at 8. The refusal returns true as well, because the request was running when the call
// came.
bool FakeHttpRequest::deliver(std::string_view bytes) {
    ensure_sent("deliver");
    if (!running()) return false;
    // Like the real transport, the piece that would take the body past the limit is refused
    // whole: the count never passes the limit.
    if (byte_limit > 0 && received_count + bytes.size() > byte_limit) {
        pass_limit();
        return true;
    }
    received.append(bytes);
    received_count += bytes.size();
    return true;
}

bool FakeHttpRequest::deliver(uint64_t count, char fill) {
    ensure_sent("deliver");
    if (!running()) return false;
    // Refused whole, so never built.
    if (byte_limit > 0 && received_count + count > byte_limit) {
        pass_limit();
        return true;
    }
    // The text overload repeats the same checks, which have just passed, and does the counting.
    return deliver(std::string(count, fill));
}

bool FakeHttpRequest::succeed(std::string_view rest) {
    ensure_sent("succeed");
    if (!running()) return false;
    deliver(rest);
    // The last piece may have passed the limit and ended the request; that failure must not be
    // overwritten with success.
    if (running()) end(HttpResult::success, {});
    return true;
}

bool FakeHttpRequest::fail(HttpResult kind, std::string text) {
    ensure_sent("fail");
    if (!running()) return false;
    // in_progress would leave the request running with an error text, and success belongs to
    // succeed(). An ended request has already returned false, whatever the kind.
    if (kind == HttpResult::in_progress || kind == HttpResult::success)
        throw std::logic_error("FakeHttpRequest::fail: '" + url + "' needs a failure kind, not " +
                               to_string(kind));
    end(kind, std::move(text));
    return true;
}

std::unique_ptr<HttpRequest> FakeHttpTransport::make(std::shared_ptr<FakeHttpRequest> r) {
    // The list takes its copy first, since the move below empties r.
    requests_.push_back(r);
    return std::make_unique<FakeHandle>(std::move(r));
}

std::unique_ptr<HttpRequest> FakeHttpTransport::get(const std::string& url) {
    auto r = std::make_shared<FakeHttpRequest>();
    r->method = FakeHttpRequest::Method::get;
    r->url = url;
    return make(std::move(r));
}

std::unique_ptr<HttpRequest> FakeHttpTransport::post_form(const std::string& url,
                                                          const HttpForm& form) {
    auto r = std::make_shared<FakeHttpRequest>();
    r->method = FakeHttpRequest::Method::post_form;
    r->url = url;
    r->form = form;
    return make(std::move(r));
}

std::unique_ptr<HttpRequest> FakeHttpTransport::post_urlencoded(const std::string& url,
                                                                const std::string& body) {
    auto r = std::make_shared<FakeHttpRequest>();
    r->method = FakeHttpRequest::Method::post_urlencoded;
    r->url = url;
    r->body = body;
    return make(std::move(r));
}

std::unique_ptr<HttpRequest> FakeHttpTransport::post_body(const std::string& url,
                                                          const std::string& body,
                                                          const std::string& content_type) {
    auto r = std::make_shared<FakeHttpRequest>();
    r->method = FakeHttpRequest::Method::post_body;
    r->url = url;
    r->body = body;
    r->content_type = content_type;
    return make(std::move(r));
}

size_t FakeHttpTransport::in_flight() const {
    size_t n = 0;
    // Each test adds 1 or 0 to the count.
    for (const auto& r : requests_) n += r->running() && !r->disposed;
    return n;
}

FakeHttpRequest& FakeHttpTransport::at(size_t i) const {
    if (i >= requests_.size())
        throw std::out_of_range("FakeHttpTransport: no request " + std::to_string(i) + " of " +
                                std::to_string(requests_.size()) + " made");
    // The record is held by pointer, so the reference stays good when later requests make the list
    // grow.
    return *requests_[i];
}

FakeHttpRequest& FakeHttpTransport::last() const {
    if (requests_.empty()) throw std::out_of_range("FakeHttpTransport: no request made");
    return *requests_.back();
}

std::vector<FakeHttpRequest*> FakeHttpTransport::running() const {
    std::vector<FakeHttpRequest*> out;
    for (const auto& r : requests_)
        if (r->running()) out.push_back(r.get());
    return out;
}

FakeHttpRequest* FakeHttpTransport::find(std::string_view url) const {
    // Walks backwards, so when one address was asked for several times the latest request is
    // found.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if ((*it)->url == url) return it->get();
    return nullptr;
}

}  // namespace dlaunch::engine
