#include "engine/curl_http_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dlaunch::engine {

namespace {

constexpr long kMaxRedirects = 5;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kConnectTimeoutMs = 20000;
// How long the network thread sleeps when curl has no timer due; a wake-up cuts it short.
constexpr int kIdlePollMs = 1000;
// An announced length up to this is reserved at the first bytes; larger bodies grow as they
// arrive, so a lying Content-Length cannot make us allocate it up front.
constexpr curl_off_t kMaxReserve = 64 * 1024 * 1024;
// Easy handles kept for reuse once their transfer ends (curl's own buffers come with them).
constexpr size_t kIdleHandles = 8;

enum class Method { get, post_form, post_urlencoded };

const char* method_name(Method m) {
    return m == Method::get ? "GET" : "POST";
}

// Why the body callback refused bytes.
enum class Refusal { none, limit, memory };

// One transfer, shared by the request that the caller holds and the network thread while it
// runs, so neither side can leave the other with freed memory.
struct CurlTransfer {
    CurlTransfer(Method m, std::string u) : method(m), url(std::move(u)) {}

    // Fixed before send; the network thread reads them afterwards.
    const Method method;
    const std::string url;
    HttpForm form;
    std::string text;
    uint64_t limit = 0;

    // Network thread only.
    CurlHttpTransport::Core* core = nullptr;
    CURL* easy = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* headers = nullptr;
    std::vector<uint8_t> received;
    Refusal refusal = Refusal::none;
    char curl_error[CURL_ERROR_SIZE] = {};

    // Under Core::mutex.
    bool sent = false;
    // Written under Core::mutex, once, before `done` is set; read without the lock once `done`
    // reads true. The network thread no longer touches them then, so the main thread's polls
    // never wait for it (nor it for them).
    HttpResult result = HttpResult::in_progress;
    std::string error;
    bool over_limit = false;
    std::vector<uint8_t> body;
    std::atomic<bool> done = false;
    // Counters of a running transfer, published by the network thread without the lock.
    std::atomic<float> progress = 0;
    std::atomic<uint64_t> bytes = 0;

    std::string what() const { return std::string(method_name(method)) + " " + url; }
    std::string limit_text() const {
        return "body of " + url + " passes its limit of " + std::to_string(limit) + " bytes";
    }
};

}  // namespace

struct CurlHttpTransport::Core {
    Core() : multi(curl_multi_init()) {
        if (!multi) throw std::runtime_error("Failed to create the HTTP client: curl_multi_init");
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }

    // Main thread.
    void send(const std::shared_ptr<CurlTransfer>& t);
    void abort(const std::shared_ptr<CurlTransfer>& t);
    void stop();

    // Network thread.
    void run();
    void start(const std::shared_ptr<CurlTransfer>& t);
    void complete(CurlTransfer& t, CURLcode code);
    void release(CurlTransfer& t);
    void received(CurlTransfer& t, curl_off_t total);
    void forbid_reuse_if_dirty(CurlTransfer& t);

    // Ends `t` once: later ends (an abort racing completion) change nothing.
    void end_locked(CurlTransfer& t, HttpResult r, std::string error);
    // Tells wait_for_activity that something moved; the lock is taken only while one waits.
    void touch() {
        activity_seq.fetch_add(1);
        if (waiting.load() > 0) {
            std::lock_guard lock(mutex);
            activity.notify_all();
        }
    }
    void touch_locked() {
        activity_seq.fetch_add(1);
        activity.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable activity;
    // A waiter counts itself in `waiting` before it reads `activity_seq`, and touch() bumps the
    // sequence before it reads `waiting`: either the waiter sees the new sequence or touch()
    // sees the waiter and wakes it.
    std::atomic<uint64_t> activity_seq = 0;
    std::atomic<int> waiting = 0;
    uint64_t seen_seq = 0;  // activity_seq when wait_for_activity last returned; under mutex
    size_t in_flight = 0;
    bool stopping = false;
    std::vector<std::shared_ptr<CurlTransfer>> to_start;
    std::vector<std::shared_ptr<CurlTransfer>> to_cancel;
    std::thread thread;  // started by the first send

    CURLM* multi;  // cleaned up by stop(), after the thread ends
    // Network thread only: the transfers added to `multi`, the sockets it has open with their
    // ports (0 until first looked up, once connected), and easy handles free for the next
    // transfers, already reset. stop() cleans those up after the thread ends.
    struct Ports {
        int local = 0, remote = 0;
    };
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active;
    std::unordered_map<curl_socket_t, Ports> sockets;
    std::vector<CURL*> idle;
};

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    try {
        if (t.limit && t.received.size() + n > t.limit) {
            t.refusal = Refusal::limit;
            return 0;
        }
        curl_off_t total = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        if (t.received.empty() && total > 0 && total <= kMaxReserve)
            t.received.reserve(static_cast<size_t>(total));
        t.received.insert(t.received.end(), data, data + n);
        t.core->received(t, total);
        if (total > 0 && t.received.size() == static_cast<uint64_t>(total))
            t.core->forbid_reuse_if_dirty(t);
        return n;
    } catch (...) {
        t.refusal = Refusal::memory;
        return 0;
    }
}

long status_of(CurlTransfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// An error status, with the address it came from when a redirect led elsewhere.
std::string status_text(CurlTransfer& t) {
    std::string error = "HTTP " + std::to_string(status_of(t)) + " for " + t.url;
    const char* last = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &last);
    if (last && t.url != last) error += std::string(" (redirected to ") + last + ")";
    return error;
}

// The multi handle's sockets are tracked so that a connection can be looked at while a
// transfer holds it (curl names only its ports then).
curl_socket_t on_open_socket(void* core, curlsocktype, curl_sockaddr* a) {
    const curl_socket_t s = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (s != CURL_SOCKET_BAD) static_cast<CurlHttpTransport::Core*>(core)->sockets[s] = {};
    return s;
}

int on_close_socket(void* core, curl_socket_t s) {
    static_cast<CurlHttpTransport::Core*>(core)->sockets.erase(s);
    return close(s);
}

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

class CurlRequest final : public HttpRequest {
  public:
    CurlRequest(std::shared_ptr<CurlHttpTransport::Core> core, std::shared_ptr<CurlTransfer> t)
        : core_(std::move(core)), t_(std::move(t)) {}
    ~CurlRequest() override { dispose(); }

    void set_byte_limit(uint64_t limit) override {
        std::lock_guard lock(core_->mutex);
        if (!t_->sent) t_->limit = limit;
    }
    void send() override { core_->send(t_); }
    // Polls read without the lock (see CurlTransfer).
    bool is_done() const override { return t_->done.load(std::memory_order_acquire); }
    HttpResult result() const override { return is_done() ? t_->result : HttpResult::in_progress; }
    std::string error() const override { return is_done() ? t_->error : std::string(); }
    float download_progress() const override {
        return t_->progress.load(std::memory_order_relaxed);
    }
    uint64_t downloaded_bytes() const override { return t_->bytes.load(std::memory_order_relaxed); }
    bool passed_limit() const override { return is_done() && t_->over_limit; }
    std::vector<uint8_t> take_body() override {
        if (!is_done() || t_->result != HttpResult::success) return {};
        return std::exchange(t_->body, {});
    }
    void abort() override { core_->abort(t_); }
    void dispose() override {
        core_->abort(t_);
        // Done now, so the body is the main thread's alone.
        std::vector<uint8_t>().swap(t_->body);
    }

  private:
    std::shared_ptr<CurlHttpTransport::Core> core_;
    std::shared_ptr<CurlTransfer> t_;
};

}  // namespace

void CurlHttpTransport::Core::end_locked(CurlTransfer& t, HttpResult r, std::string error) {
    if (t.done.load(std::memory_order_relaxed)) return;
    t.result = r;
    t.error = std::move(error);
    t.done.store(true, std::memory_order_release);
    if (t.sent) --in_flight;
    touch_locked();
}

void CurlHttpTransport::Core::send(const std::shared_ptr<CurlTransfer>& t) {
    {
        std::lock_guard lock(mutex);
        if (t->sent || t->done) return;
        t->sent = true;
        ++in_flight;
        if (stopping) {
            end_locked(*t, HttpResult::connection_error,
                       t->what() + ": the HTTP client is shut down");
            return;
        }
        to_start.push_back(t);
        if (!thread.joinable()) thread = std::thread([this] { run(); });
    }
    curl_multi_wakeup(multi);
}

void CurlHttpTransport::Core::abort(const std::shared_ptr<CurlTransfer>& t) {
    {
        std::lock_guard lock(mutex);
        if (t->done) return;
        end_locked(*t, HttpResult::connection_error, "aborted");
        if (!t->sent || stopping) return;
        to_cancel.push_back(t);
    }
    curl_multi_wakeup(multi);
}

void CurlHttpTransport::Core::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
    for (CURL* e : idle) curl_easy_cleanup(e);
    idle.clear();
    // Here rather than in ~Core: requests may keep the core alive past OpenSSL's own clean-up
    // at exit, and closing TLS connections then would touch freed state.
    curl_multi_cleanup(multi);
    multi = nullptr;
}

void CurlHttpTransport::Core::run() {
    for (;;) {
        std::vector<std::shared_ptr<CurlTransfer>> starts, cancels;
        bool stop_now;
        {
            std::lock_guard lock(mutex);
            starts.swap(to_start);
            cancels.swap(to_cancel);
            stop_now = stopping;
        }
        // Cancels first: a transfer sent and aborted since the last turn is in both lists and
        // has no handle yet; start() then skips it because it is done.
        for (auto& t : cancels) release(*t);
        if (stop_now) {
            std::lock_guard lock(mutex);
            for (auto& t : starts) end_locked(*t, HttpResult::connection_error, "aborted");
            break;
        }
        for (auto& t : starts) start(t);

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            const std::shared_ptr<CurlTransfer> t = it->second;
            complete(*t, msg->data.result);
            release(*t);
        }
        curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    // Shutting down: whatever still runs ends as aborted.
    std::vector<std::shared_ptr<CurlTransfer>> rest;
    for (auto& [easy, t] : active) rest.push_back(t);
    {
        std::lock_guard lock(mutex);
        for (auto& t : rest) end_locked(*t, HttpResult::connection_error, "aborted");
    }
    for (auto& t : rest) release(*t);
}

void CurlHttpTransport::Core::start(const std::shared_ptr<CurlTransfer>& tp) {
    CurlTransfer& t = *tp;
    {
        std::lock_guard lock(mutex);
        if (t.done) return;
    }
    auto fail = [&](const char* why) {
        release(t);
        std::lock_guard lock(mutex);
        end_locked(t, HttpResult::connection_error, t.what() + ": " + why);
    };
    t.core = this;
    if (idle.empty()) {
        t.easy = curl_easy_init();
    } else {
        t.easy = idle.back();
        idle.pop_back();
    }
    if (!t.easy) return fail("cannot create a transfer");
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.curl_error);
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An error status ends the transfer at its headers; nobody reads error pages.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "dlaunch");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    // A body announced past the limit is refused before its first byte.
    if (t.limit) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));

    // No "Expect: 100-continue" round trip before a body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    if (t.method == Method::post_form) {
        t.mime = curl_mime_init(e);
        if (!t.mime) return fail("cannot create a form");
        for (const auto& f : t.form.fields) {
            curl_mimepart* part = curl_mime_addpart(t.mime);
            if (!part) return fail("cannot add a form field");
            curl_mime_name(part, f.name.c_str());
            curl_mime_data(part, f.value.data(), f.value.size());
            if (!f.file_name.empty()) {
                curl_mime_filename(part, f.file_name.c_str());
                curl_mime_type(part, f.content_type.empty() ? "application/octet-stream"
                                                            : f.content_type.c_str());
            }
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    } else if (t.method == Method::post_urlencoded) {
        t.headers = curl_slist_append(t.headers, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.text.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.text.c_str());
    }
    if (!t.headers) return fail("cannot set the request headers");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    if (curl_multi_add_handle(multi, e) != CURLM_OK) return fail("cannot start the transfer");
    active.emplace(e, tp);
}

// Per piece of a body: no lock, so a poll on the main thread never holds up the transfer.
void CurlHttpTransport::Core::received(CurlTransfer& t, curl_off_t total) {
    if (t.done.load(std::memory_order_relaxed)) return;
    const uint64_t n = t.received.size();
    t.bytes.store(n, std::memory_order_relaxed);
    t.progress.store(
        total > 0 ? static_cast<float>(std::min(1.0, double(n) / double(total))) : 0.0f,
        std::memory_order_relaxed);
    touch();
}

// curl 7.88 keeps a plain HTTP/1 connection for reuse even when the server sent bytes past the
// end of its response, and the next response on that connection would start with them. Looked
// at with the last byte of the body, while the connection is still this transfer's alone.
// (HTTP/2 peers may send frames at any time; curl reads those itself.)
void CurlHttpTransport::Core::forbid_reuse_if_dirty(CurlTransfer& t) {
    long version = 0, local = 0, remote = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
    curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local);
    curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &remote);
    for (auto& [s, ports] : sockets) {
        // A kept-alive connection is looked up once, not with every response it carries.
        if (ports.local == 0) {
            sockaddr_storage a{}, b{};
            socklen_t n = sizeof a, m = sizeof b;
            if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
                getpeername(s, reinterpret_cast<sockaddr*>(&b), &m) != 0)
                continue;
            ports = {port_of(a), port_of(b)};
        }
        if (ports.local != local || ports.remote != remote) continue;
        char c;
        if (recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
        return;
    }
}

void CurlHttpTransport::Core::complete(CurlTransfer& t, CURLcode code) {
    HttpResult r = HttpResult::connection_error;
    std::string error;
    bool over = false;
    const std::string curl_text = t.curl_error[0] ? t.curl_error : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            r = HttpResult::success;
            break;
        case CURLE_HTTP_RETURNED_ERROR:
            r = HttpResult::protocol_error;
            error = status_text(t);
            break;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_WEIRD_SERVER_REPLY:
            r = HttpResult::protocol_error;
            error = t.what() + ": " + curl_text;
            break;
        case CURLE_FILESIZE_EXCEEDED:
            // curl judges the announced length before the status: an error page longer than
            // the limit is still the error it reports.
            if (status_of(t) >= 400) {
                r = HttpResult::protocol_error;
                error = status_text(t);
                break;
            }
            r = HttpResult::data_processing_error;
            error = t.limit_text();
            over = true;
            break;
        case CURLE_WRITE_ERROR:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_CONTENT_ENCODING:
            r = HttpResult::data_processing_error;
            over = t.refusal == Refusal::limit;
            if (over)
                error = t.limit_text();
            else if (t.refusal == Refusal::memory)
                error = "Failed to hold the body of " + t.url + ": out of memory";
            else
                error = t.what() + ": " + curl_text;
            break;
        default:
            error = t.what() + ": " + curl_text;
            break;
    }
    std::lock_guard lock(mutex);
    if (t.done.load(std::memory_order_relaxed)) return;
    if (r == HttpResult::success) {
        t.body = std::move(t.received);
        t.bytes.store(t.body.size(), std::memory_order_relaxed);
        t.progress.store(1, std::memory_order_relaxed);
    }
    t.over_limit = over;
    end_locked(t, r, std::move(error));
}

void CurlHttpTransport::Core::release(CurlTransfer& t) {
    if (t.easy) {
        curl_multi_remove_handle(multi, t.easy);
        active.erase(t.easy);
        if (idle.size() < kIdleHandles) {
            // Back to the options' defaults; the connections stay with the multi handle.
            curl_easy_reset(t.easy);
            idle.push_back(t.easy);
        } else {
            curl_easy_cleanup(t.easy);
        }
        t.easy = nullptr;
    }
    curl_mime_free(t.mime);
    t.mime = nullptr;
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    std::vector<uint8_t>().swap(t.received);
}

CurlHttpTransport::CurlHttpTransport() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw std::runtime_error(std::string("Failed to start the HTTP client: ") +
                                 curl_easy_strerror(init));
    core_ = std::make_shared<Core>();
}

CurlHttpTransport::~CurlHttpTransport() {
    core_->stop();
}

std::unique_ptr<HttpRequest> CurlHttpTransport::get(const std::string& url) {
    return std::make_unique<CurlRequest>(core_, std::make_shared<CurlTransfer>(Method::get, url));
}

std::unique_ptr<HttpRequest> CurlHttpTransport::post_form(const std::string& url,
                                                          const HttpForm& form) {
    auto t = std::make_shared<CurlTransfer>(Method::post_form, url);
    t->form = form;
    return std::make_unique<CurlRequest>(core_, std::move(t));
}

std::unique_ptr<HttpRequest> CurlHttpTransport::post_urlencoded(const std::string& url,
                                                                const std::string& body) {
    auto t = std::make_shared<CurlTransfer>(Method::post_urlencoded, url);
    t->text = body;
    return std::make_unique<CurlRequest>(core_, std::move(t));
}

size_t CurlHttpTransport::in_flight() const {
    std::lock_guard lock(core_->mutex);
    return core_->in_flight;
}

void CurlHttpTransport::wait_for_activity(int ms) {
    std::unique_lock lock(core_->mutex);
    Core& c = *core_;
    c.waiting.fetch_add(1);
    if (c.in_flight > 0 && c.activity_seq.load() == c.seen_seq && ms > 0)
        c.activity.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return c.activity_seq.load() != c.seen_seq || c.in_flight == 0;
        });
    c.waiting.fetch_sub(1);
    c.seen_seq = c.activity_seq.load();
}

}  // namespace dlaunch::engine
