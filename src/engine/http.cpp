#include "engine/http.h"

#include <mutex>

namespace dlaunch::engine {

namespace {

// Until a real transport is installed every request ends at once with a connection error.
class NoRequest final : public HttpRequest {
  public:
    void set_byte_limit(uint64_t) override {}
    void send() override {}
    bool is_done() const override { return true; }
    HttpResult result() const override { return HttpResult::connection_error; }
    std::string error() const override { return "no HTTP transport"; }
    float download_progress() const override { return 0; }
    uint64_t downloaded_bytes() const override { return 0; }
    std::vector<uint8_t> take_body() override { return {}; }
    void abort() override {}
    void dispose() override {}
};

class NoTransport final : public HttpTransport {
  public:
    std::unique_ptr<HttpRequest> get(const std::string&) override {
        return std::make_unique<NoRequest>();
    }
    std::unique_ptr<HttpRequest> post_form(const std::string&, const HttpForm&) override {
        return std::make_unique<NoRequest>();
    }
    std::unique_ptr<HttpRequest> post_urlencoded(const std::string&, const std::string&) override {
        return std::make_unique<NoRequest>();
    }
    size_t in_flight() const override { return 0; }
    void wait_for_activity(int) override {}
};

std::shared_ptr<HttpTransport>& slot() {
    static std::shared_ptr<HttpTransport> t = std::make_shared<NoTransport>();
    return t;
}

}  // namespace

const char* to_string(HttpResult r) {
    switch (r) {
        case HttpResult::in_progress:
            return "in progress";
        case HttpResult::success:
            return "success";
        case HttpResult::connection_error:
            return "connection error";
        case HttpResult::protocol_error:
            return "protocol error";
        case HttpResult::data_processing_error:
            return "data processing error";
    }
    return "?";
}

HttpTransport& http() {
    return *slot();
}

void set_http(std::shared_ptr<HttpTransport> transport) {
    slot() = transport ? std::move(transport) : std::make_shared<NoTransport>();
}

}  // namespace dlaunch::engine
