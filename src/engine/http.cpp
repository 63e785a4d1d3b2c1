#include "engine/http.h"

#include "engine/curl_http_transport.h"

namespace dlaunch::engine {

namespace {

// Made at first use. The real transport initialises curl (and with it OpenSSL) inside this
// initialiser, so at exit the slot is destroyed, and the network thread joined, before OpenSSL
// cleans up. Null after set_http(nullptr): http() makes a new real one.
std::shared_ptr<HttpTransport>& slot() {
    static std::shared_ptr<HttpTransport> t = std::make_shared<CurlHttpTransport>();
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
    auto& t = slot();
    if (!t) t = std::make_shared<CurlHttpTransport>();
    return *t;
}

void set_http(std::shared_ptr<HttpTransport> transport) {
    slot() = std::move(transport);
}

}  // namespace dlaunch::engine
