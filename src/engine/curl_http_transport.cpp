#include "engine/curl_http_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/files.h"
#include "engine/http_resume.h"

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
// Bytes of a body gathered before they go to its partial file: few writes, little lost to a kill.
constexpr size_t kPartialFlush = 256 * 1024;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Certificates trusted beside the system's; shared by the transfers that use them.
using TrustedCerts = std::vector<std::unique_ptr<X509, X509Free>>;

enum class Method { get, post_form, post_urlencoded, post_body };

const char* method_name(Method m) {
    return m == Method::get ? "GET" : "POST";
}

// Why the body callback refused bytes: the limit, memory, an answer to ask again without the
// kept bytes, a 206 to a request of the whole, a body past the total its Content-Range named.
enum class Refusal { none, limit, memory, restart, unasked, past_range };

// One transfer, shared by the request that the caller holds and the network thread while it
// runs, so neither side can leave the other with freed memory.
struct CurlTransfer {
    CurlTransfer(Method m, std::string u) : method(m), url(std::move(u)) {}

    // Fixed before send; the network thread reads them afterwards.
    const Method method;
    const std::string url;
    HttpForm form;
    std::string text;
    std::string content_type;  // post_body
    uint64_t limit = 0;
    uint64_t max_bytes_per_s = 0;    // 0: no cap
    std::string partial;             // the partial file; empty for none
    std::shared_ptr<HttpLane> lane;  // null: starts when sent
    bool urgent = false;

    // Network thread only.
    CurlHttpTransport::Core* core = nullptr;
    CURL* easy = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* headers = nullptr;
    std::shared_ptr<const TrustedCerts> trust;
    std::vector<uint8_t> received;
    Refusal refusal = Refusal::none;
    char curl_error[CURL_ERROR_SIZE] = {};
    bool reserved = false;
    // The resume of a partial file: the kept bytes asked no more (the start of `received`) and
    // their validator; the answer is judged at its first byte (or its end) and then `keeping`
    // tells whether its body goes on to the file, of which `written` bytes of `received` are in.
    uint64_t from = 0;
    std::string sent_validator;
    std::string range;  // "FROM-", alive while curl holds it
    bool judged = false;
    bool keeping = false;
    bool holds_partial = false;  // this transfer has the partial file to itself
    // Asked again without the kept bytes: it never resumes again, so it restarts at most once.
    bool restarted = false;
    uint64_t total = 0;  // the whole an appended 206 promised (kept + new); 0 for none
    uint64_t base = 0;   // bytes of `received` before this answer's body
    uint64_t written = 0;
    std::string part_error;  // why the partial file is not kept, each reason in turn
    // The headers of the last answer, for judging it (and Retry-After, for the caller).
    std::string etag, last_modified, content_range, retry_after_header;

    // Network thread only: the transfer counts in its lane's running ones.
    bool holds_lane = false;
    // Set by the network thread when the transfer starts; read by the owner's polls.
    std::atomic<bool> started = false;

    // Under Core::mutex.
    bool sent = false;
    // Written under Core::mutex, once, before `done` is set; read without the lock once `done`
    // reads true. The network thread no longer touches them then, so the main thread's polls
    // never wait for it (nor it for them).
    HttpResult result = HttpResult::in_progress;
    std::string error;
    bool over_limit = false;
    long status = 0;
    std::string retry_after;
    std::string partial_error;
    std::vector<uint8_t> body;
    std::atomic<bool> done = false;
    // Counters of a running transfer, published by the network thread without the lock.
    std::atomic<float> progress = 0;
    std::atomic<uint64_t> bytes = 0;

    std::string what() const { return std::string(method_name(method)) + " " + url; }
    void note_partial(const std::string& why) {
        part_error += part_error.empty() ? why : "; " + why;
    }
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
    // Starts `t` now, or queues it in its lane (at the front when `front`) until there is room.
    void admit(const std::shared_ptr<CurlTransfer>& t, bool front);
    // Starts the waiting transfers of every lane that has room; true when any started.
    bool pump_lanes();
    // False when the answer to a resumed request was of no use and the transfer must ask again.
    bool complete(CurlTransfer& t, CURLcode code);
    void release(CurlTransfer& t);
    void received(CurlTransfer& t, curl_off_t total);
    void forbid_reuse_if_dirty(CurlTransfer& t);
    // The partial file: the kept bytes read before a transfer starts, the answer judged at its
    // first byte (false: ask again from 0), the bytes gathered since written out.
    void open_partial(CurlTransfer& t);
    bool judge(CurlTransfer& t);
    void flush_partial(CurlTransfer& t);
    void drop_partial(CurlTransfer& t, const std::string& why);
    // Removes the partial file, when there; one that cannot be removed is abandoned for the run.
    void remove_partial(CurlTransfer& t);
    // Why a transfer whose answer broke the range rules fails, or empty.
    static std::string range_error(const CurlTransfer& t, CURLcode code);
    // Back to the state of a transfer never started, without its partial's bytes.
    void restart(const std::shared_ptr<CurlTransfer>& t);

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
    // For a piece of a body: moves the sequence, but wakes a waiter at most once a millisecond,
    // so that a waiting main thread does not cost the transfer a wake-up per piece (the waiter's
    // next look, or an end, sees the sequence).
    void touch_progress() {
        activity_seq.fetch_add(1);
        if (waiting.load() == 0) return;
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (now - last_progress_wake_us < 1000) return;
        last_progress_wake_us = now;
        std::lock_guard lock(mutex);
        activity.notify_all();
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
    int64_t last_progress_wake_us = 0;  // network thread only
    size_t in_flight = 0;
    bool stopping = false;
    std::vector<std::shared_ptr<CurlTransfer>> to_start;
    std::vector<std::shared_ptr<CurlTransfer>> to_cancel;
    std::shared_ptr<const TrustedCerts> trust;  // for transfers started from now on
    std::thread thread;                         // started by the first send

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
    // The lanes with transfers running or waiting, by their address. An entry holds its lane:
    // its last transfer and owner may let go of it before the entry goes at the next pump.
    struct LaneQueue {
        std::shared_ptr<HttpLane> lane;
        int32_t running = 0;
        std::deque<std::shared_ptr<CurlTransfer>> waiting;
    };
    std::unordered_map<const HttpLane*, LaneQueue> lanes;
    // Partial files a running transfer writes: a second transfer of the same file runs without.
    std::unordered_set<std::string> partials;
    // Partial files that could not be removed: their bytes would be asked after again and again,
    // so transfers of them keep their bodies in memory until the process ends.
    std::unordered_set<std::string> abandoned;
};

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    try {
        if (!t.judged && !t.core->judge(t)) return 0;
        // `received` starts with the kept bytes: the limit is of the whole file.
        if (t.limit && t.received.size() + n > t.limit) {
            t.refusal = Refusal::limit;
            return 0;
        }
        if (t.total && t.received.size() + n > t.total) {
            t.refusal = Refusal::past_range;
            return 0;
        }
        curl_off_t total = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        const curl_off_t whole = total > 0 ? total + static_cast<curl_off_t>(t.base) : -1;
        if (!t.reserved) {
            t.reserved = true;
            if (whole > 0 && whole <= kMaxReserve) t.received.reserve(static_cast<size_t>(whole));
        }
        t.received.insert(t.received.end(), data, data + n);
        if (t.keeping && t.received.size() - t.written >= kPartialFlush) t.core->flush_partial(t);
        t.core->received(t, whole);
        if (whole > 0 && t.received.size() == static_cast<uint64_t>(whole))
            t.core->forbid_reuse_if_dirty(t);
        return n;
    } catch (...) {
        t.refusal = Refusal::memory;
        return 0;
    }
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The headers that judge a resumed answer, of the last answer only (a redirect's are dropped).
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<CurlTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t.etag.clear();
        t.last_modified.clear();
        t.content_range.clear();
        t.retry_after_header.clear();
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    if (same_name(name, "ETag"))
        t.etag = value;
    else if (same_name(name, "Last-Modified"))
        t.last_modified = value;
    else if (same_name(name, "Content-Range"))
        t.content_range = value;
    else if (same_name(name, "Retry-After"))
        t.retry_after_header = value;
    return n;
}

// The extra trusted certificates join the store curl filled from the system's.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto& certs = *static_cast<const TrustedCerts*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& c : certs)
        if (X509_STORE_add_cert(store, c.get()) != 1) ERR_clear_error();
    return CURLE_OK;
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
    void set_max_bytes_per_s(uint64_t rate) override {
        std::lock_guard lock(core_->mutex);
        if (!t_->sent) t_->max_bytes_per_s = rate;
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
    int32_t status() const override { return is_done() ? static_cast<int32_t>(t_->status) : 0; }
    std::string retry_after() const override { return is_done() ? t_->retry_after : std::string(); }
    bool passed_limit() const override { return is_done() && t_->over_limit; }
    void set_partial_file(std::string path) override {
        std::lock_guard lock(core_->mutex);
        if (!t_->sent) t_->partial = std::move(path);
    }
    std::string partial_error() const override {
        return is_done() ? t_->partial_error : std::string();
    }
    std::vector<uint8_t> take_body() override {
        if (!is_done() || t_->result != HttpResult::success) return {};
        return std::exchange(t_->body, {});
    }
    bool set_lane(std::shared_ptr<HttpLane> lane, bool urgent) override {
        std::lock_guard lock(core_->mutex);
        if (!t_->sent) {
            t_->lane = std::move(lane);
            t_->urgent = urgent;
        }
        return true;
    }
    // The lane is fixed once sent.
    bool waiting() const override {
        return t_->lane && !t_->started.load(std::memory_order_acquire) && !is_done();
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
        // The network thread takes the whole list at its next turn, which the wake-up of the
        // list's first transfer brings: a burst of sends costs one wake-up, not one each.
        if (to_start.size() > 1) return;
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
        for (auto& t : starts) admit(t, t->urgent);

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        std::vector<std::shared_ptr<CurlTransfer>> again;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            const std::shared_ptr<CurlTransfer> t = it->second;
            const bool ended = complete(*t, msg->data.result);
            release(*t);
            if (!ended) again.push_back(t);
        }
        for (auto& t : again) restart(t);
        // A transfer that took an ended one's place goes out at once, as a plain multi loop
        // starts its next file, rather than after the poll.
        if (pump_lanes()) continue;
        curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    // Shutting down: whatever still runs or waits in a lane ends as aborted.
    std::vector<std::shared_ptr<CurlTransfer>> rest;
    for (auto& [easy, t] : active) rest.push_back(t);
    for (auto& [lane, q] : lanes)
        for (auto& t : q.waiting) rest.push_back(t);
    lanes.clear();
    {
        std::lock_guard lock(mutex);
        for (auto& t : rest) end_locked(*t, HttpResult::connection_error, "aborted");
    }
    for (auto& t : rest) release(*t);
}

void CurlHttpTransport::Core::admit(const std::shared_ptr<CurlTransfer>& t, bool front) {
    if (!t->lane) return start(t);
    LaneQueue& q = lanes[t->lane.get()];
    if (!q.lane) q.lane = t->lane;
    if (front)
        q.waiting.push_front(t);
    else
        q.waiting.push_back(t);
    pump_lanes();
}

bool CurlHttpTransport::Core::pump_lanes() {
    bool any = false;
    for (auto it = lanes.begin(); it != lanes.end();) {
        LaneQueue& q = it->second;
        const int32_t limit = std::max(q.lane->limit.load(std::memory_order_relaxed), 1);
        while (!q.waiting.empty() && q.running < limit) {
            const std::shared_ptr<CurlTransfer> t = std::move(q.waiting.front());
            q.waiting.pop_front();
            // Aborted while it waited: it never held a place.
            if (t->done.load(std::memory_order_acquire)) continue;
            ++q.running;
            t->holds_lane = true;
            start(t);
            any = true;
        }
        if (q.running == 0 && q.waiting.empty())
            it = lanes.erase(it);
        else
            ++it;
    }
    return any;
}

void CurlHttpTransport::Core::start(const std::shared_ptr<CurlTransfer>& tp) {
    CurlTransfer& t = *tp;
    {
        std::lock_guard lock(mutex);
        if (t.done) return;
    }
    t.started.store(true, std::memory_order_release);
    auto fail = [&](const char* why) {
        release(t);
        std::lock_guard lock(mutex);
        end_locked(t, HttpResult::connection_error, t.what() + ": " + why);
    };
    t.core = this;
    {
        std::lock_guard lock(mutex);
        t.trust = trust;
    }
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
    if (t.max_bytes_per_s)
        curl_easy_setopt(e, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(t.max_bytes_per_s));
    if (t.trust) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.trust.get());
#if LIBCURL_VERSION_NUM >= 0x075700
        // A cached store would carry these certificates to transfers that do not trust them.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }

    // No "Expect: 100-continue" round trip before a body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // Judged at the first byte: a 206 to a request of the whole is no body.
    t.judged = false;
    if (!t.partial.empty() && t.method == Method::get) {
        open_partial(t);
        if (t.from > 0) {
            t.range = std::to_string(t.from) + "-";
            curl_easy_setopt(e, CURLOPT_RANGE, t.range.c_str());
            t.headers = curl_slist_append(t.headers, ("If-Range: " + t.sent_validator).c_str());
        }
    }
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
    } else if (t.method == Method::post_urlencoded || t.method == Method::post_body) {
        const std::string type = t.method == Method::post_body
                                     ? t.content_type
                                     : std::string("application/x-www-form-urlencoded");
        t.headers = curl_slist_append(t.headers, ("Content-Type: " + type).c_str());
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
    touch_progress();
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

bool CurlHttpTransport::Core::complete(CurlTransfer& t, CURLcode code) {
    // The kept bytes were of no use, or are past the end of the file the server has now (a
    // 416): asked again from byte 0, once (only a resumed request gets here, and a restarted
    // transfer resumes no more). An empty body is judged at its end.
    if (t.refusal == Refusal::restart ||
        (code == CURLE_HTTP_RETURNED_ERROR && t.from > 0 && status_of(t) == 416) ||
        (code == CURLE_OK && !t.judged && !judge(t) && t.refusal == Refusal::restart))
        return false;
    const std::string range = range_error(t, code);
    if (!range.empty() && t.total) {
        // The bytes of an appended answer that broke its own range are no start for the next.
        t.keeping = false;
        remove_partial(t);
    }
    flush_partial(t);
    const long status = status_of(t);
    HttpResult r = HttpResult::connection_error;
    std::string error;
    bool over = false;
    const std::string curl_text = t.curl_error[0] ? t.curl_error : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            r = range.empty() ? HttpResult::success : HttpResult::protocol_error;
            error = range;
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
            if (!range.empty()) {
                r = HttpResult::protocol_error;
                error = range;
                break;
            }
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
    if (t.done.load(std::memory_order_relaxed)) return true;
    if (r == HttpResult::success) {
        t.body = std::move(t.received);
        t.bytes.store(t.body.size(), std::memory_order_relaxed);
        t.progress.store(1, std::memory_order_relaxed);
    }
    t.over_limit = over;
    t.status = status;
    t.retry_after = t.retry_after_header;
    t.partial_error = t.part_error;
    end_locked(t, r, std::move(error));
    return true;
}

void CurlHttpTransport::Core::release(CurlTransfer& t) {
    // Its place goes to the lane's next transfer at the next pump_lanes.
    if (t.holds_lane) {
        t.holds_lane = false;
        // Gone only at shutdown, once the lanes are cleared.
        if (const auto it = lanes.find(t.lane.get()); it != lanes.end()) --it->second.running;
    }
    // What arrived before an abort or a failure stays in the partial file.
    flush_partial(t);
    t.keeping = false;
    if (t.holds_partial) {
        partials.erase(t.partial);
        t.holds_partial = false;
    }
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

void CurlHttpTransport::Core::open_partial(CurlTransfer& t) {
    t.from = t.base = t.written = t.total = 0;
    t.keeping = false;
    // Another transfer writes this file, or it could not be removed (its bytes would be asked
    // after again and again): this transfer keeps its body in memory only.
    if (abandoned.contains(t.partial) || !partials.insert(t.partial).second) return;
    t.holds_partial = true;
    // Asked again because the kept bytes were of no use: the answer writes the file anew.
    if (t.restarted) return;
    try {
        FileBackend& fs = files();
        if (!fs.is_file(t.partial)) return;
        std::vector<uint8_t> bytes = fs.read(t.partial);
        const auto p = http_resume::read_head(bytes);
        const uint64_t kept = p ? bytes.size() - p->offset : 0;
        if (kept == 0 || (t.limit && kept > t.limit)) return;
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(p->offset));
        t.received = std::move(bytes);
        t.from = t.base = t.written = kept;
        t.sent_validator = p->validator;
        t.bytes.store(kept, std::memory_order_relaxed);
    } catch (const std::exception&) {
        // Unreadable: the answer starts it over.
        t.received.clear();
        t.from = t.base = t.written = 0;
    }
}

bool CurlHttpTransport::Core::judge(CurlTransfer& t) {
    t.judged = true;
    const long status = status_of(t);
    switch (http_resume::judge(status, t.content_range, t.etag, t.last_modified, t.from,
                               t.sent_validator)) {
        case http_resume::Answer::append:
            t.total = http_resume::parse_content_range(t.content_range)->total.value_or(0);
            t.keeping = true;
            return true;
        case http_resume::Answer::restart:
            t.refusal = Refusal::restart;
            return false;
        case http_resume::Answer::refuse:
            if (status == 206) {
                t.refusal = Refusal::unasked;
                return false;
            }
            // Another status ends the transfer by itself.
            return true;
        case http_resume::Answer::start_over:
            t.received.clear();
            t.base = t.written = 0;
            break;
    }
    if (!t.holds_partial) return true;
    const std::string head =
        status == 200 ? http_resume::head(http_resume::validator(t.etag, t.last_modified)) : "";
    try {
        if (head.empty()) {
            // Bytes nobody could ask the rest of later are not worth keeping.
            remove_partial(t);
            return true;
        }
        files().write(t.partial,
                      std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
        t.keeping = true;
    } catch (const std::exception& e) {
        drop_partial(t, e.what());
    }
    return true;
}

void CurlHttpTransport::Core::flush_partial(CurlTransfer& t) {
    if (!t.keeping || t.written >= t.received.size()) return;
    try {
        files().append(t.partial, std::span(t.received).subspan(t.written));
        t.written = t.received.size();
    } catch (const std::exception& e) {
        drop_partial(t, e.what());
    }
}

void CurlHttpTransport::Core::drop_partial(CurlTransfer& t, const std::string& why) {
    t.keeping = false;
    t.note_partial(why);
    remove_partial(t);
}

void CurlHttpTransport::Core::remove_partial(CurlTransfer& t) {
    try {
        if (files().is_file(t.partial)) files().remove_file(t.partial);
    } catch (const std::exception& e) {
        t.keeping = false;
        abandoned.insert(t.partial);
        t.note_partial(std::string(e.what()) +
                       "; the file is left alone until the launcher restarts, and its "
                       "transfers keep their bodies in memory");
    }
}

std::string CurlHttpTransport::Core::range_error(const CurlTransfer& t, CURLcode code) {
    const std::string named =
        "HTTP 206 for " + t.url + " with Content-Range '" + t.content_range + "'";
    if (t.refusal == Refusal::unasked) return named + ": a part, to a request of the whole file";
    if (t.refusal == Refusal::past_range)
        return named + ": the body runs past the " + std::to_string(t.total) + " bytes it names";
    if (code == CURLE_OK && t.total && t.received.size() != t.total)
        return named + ": the body ends at byte " + std::to_string(t.received.size()) + " of " +
               std::to_string(t.total);
    return {};
}

void CurlHttpTransport::Core::restart(const std::shared_ptr<CurlTransfer>& tp) {
    CurlTransfer& t = *tp;
    {
        std::lock_guard lock(mutex);
        if (t.done) return;
    }
    remove_partial(t);
    t.restarted = true;
    t.refusal = Refusal::none;
    t.curl_error[0] = 0;
    t.reserved = false;
    t.received.clear();
    t.sent_validator.clear();
    t.etag.clear();
    t.last_modified.clear();
    t.content_range.clear();
    t.retry_after_header.clear();
    t.bytes.store(0, std::memory_order_relaxed);
    t.progress.store(0, std::memory_order_relaxed);
    // Back at the front of its lane: it had its place already.
    admit(tp, true);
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

std::unique_ptr<HttpRequest> CurlHttpTransport::post_body(const std::string& url,
                                                          const std::string& body,
                                                          const std::string& content_type) {
    auto t = std::make_shared<CurlTransfer>(Method::post_body, url);
    t->text = body;
    t->content_type = content_type;
    return std::make_unique<CurlRequest>(core_, std::move(t));
}

void CurlHttpTransport::set_extra_ca_file(const std::string& pem_file) {
    std::shared_ptr<TrustedCerts> certs;
    if (!pem_file.empty()) {
        const std::vector<uint8_t> pem = files().read(pem_file);
        certs = std::make_shared<TrustedCerts>();
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) throw FileError("read the certificates of", pem_file, "out of memory");
        while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->emplace_back(x);
        BIO_free(bio);
        // The end of the bundle reads as an error too.
        ERR_clear_error();
        if (certs->empty())
            throw FileError("read the certificates of", pem_file, "no PEM certificate in it");
    }
    std::lock_guard lock(core_->mutex);
    core_->trust = std::move(certs);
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
