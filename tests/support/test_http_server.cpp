#include "support/test_http_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

// cpp-httplib does the HTTP. Two things it offers no handle for are reached through the
// connection's socket: resetting a connection (the reset fault) and waking workers that wait on
// an idle keep-alive connection (httplib would let them sit out its keep-alive time-out on
// stop). A worker finds its socket by the connection's ports while it serves a request, and
// keeps a duplicate of it until the server is destroyed; the duplicate keeps the number from
// being reused, so nothing else is ever touched through it.

namespace dlaunch::test {

namespace {

constexpr size_t kWorkers = 64;
constexpr int kBacklog = 128;
constexpr size_t kChunk = 16 * 1024;
// How often a stalled response looks whether its client has gone.
constexpr std::chrono::milliseconds kStallCheck{20};

// The duplicate of the connection this worker is serving, -1 when unknown.
thread_local int t_connection = -1;

int port_of(const sockaddr_in& a) {
    return a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// The socket of this process whose ends are local_port (ours) and remote_port (the client's).
int find_socket(int local_port, int remote_port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || port_of(a) != local_port)
            continue;
        n = sizeof a;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || port_of(a) != remote_port)
            continue;
        return fd;
    }
    return -1;
}

// The client closed its end (or the connection broke).
bool client_gone(int fd) {
    if (fd < 0) return false;
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Aborts the connection with a reset, once the bytes already written have left.
void reset_connection(int fd) {
    if (fd < 0) return;
    for (int i = 0; i < 1000; ++i) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Disconnecting a TCP socket sends RST, whatever else holds the socket.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(fd, &none, sizeof none);
}

std::unique_ptr<httplib::Server> make_tls_server(std::string& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("TestHttpServer: cannot make a TLS key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Names a client checks the host against.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1")) {
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    if (out && PEM_write_bio_X509(out, cert) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(out);
    // The server takes its own references.
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return server;
}

}  // namespace

struct TestHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::string scheme;
    std::string certificate;
    int port = 0;
    int listener = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::string, Reply> replies;
    std::map<std::string, int> faulted;  // requests of a path that met its fault
    std::map<std::string, uint64_t> served;
    std::vector<Received> received;
    std::vector<int> connections;  // duplicates, closed by the destructor
    std::vector<ino_t> inodes;     // of `connections`, to hold one per connection

    int register_connection(int remote_port);
    // Waits `d` or until the server stops; false when it stops.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, d, [&] { return stopping; });
    }
    void handle(const httplib::Request& req, httplib::Response& res);
    void count(const std::string& path, size_t n) {
        std::lock_guard lock(mutex);
        served[path] += n;
    }
};

int TestHttpServer::Impl::register_connection(int remote_port) {
    const int fd = find_socket(port, remote_port);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    std::lock_guard lock(mutex);
    auto it = std::find(inodes.begin(), inodes.end(), st.st_ino);
    if (it != inodes.end()) return connections[it - inodes.begin()];
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    connections.push_back(copy);
    inodes.push_back(st.st_ino);
    // Came in while the destructor wakes the others: wake this one too.
    if (stopping) shutdown(copy, SHUT_RDWR);
    return copy;
}

void TestHttpServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    Received r;
    r.at = std::chrono::steady_clock::now();
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    for (const auto& [k, f] : req.files)
        r.parts.push_back({f.name, f.content, f.filename, f.content_type});
    r.remote_port = req.remote_port;

    Reply reply;
    {
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
        auto it = replies.find(req.path);
        if (it == replies.end()) {
            res.status = 404;
            res.set_content("no such path", "text/plain");
            return;
        }
        reply = it->second;
        if (reply.fault != Fault::none && reply.fault_times > 0 &&
            faulted[req.path]++ >= reply.fault_times)
            reply.fault = Fault::none;
    }
    // Ranges are this server's to answer: httplib would cut any body, whatever its status.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);

    const char* type = "application/octet-stream";
    const int fd = t_connection;
    size_t from = 0;
    if (reply.status == 200) {
        if (!reply.etag.empty()) res.set_header("ETag", reply.etag);
        if (!reply.last_modified.empty()) res.set_header("Last-Modified", reply.last_modified);
        const std::string range = req.get_header_value("Range");
        const std::string if_range = req.get_header_value("If-Range");
        const bool current = if_range.empty() || (!reply.etag.empty() && if_range == reply.etag) ||
                             (!reply.last_modified.empty() && if_range == reply.last_modified);
        size_t first = 0, last = 0;
        char tail = 0;
        const int got = std::sscanf(range.c_str(), "bytes=%zu-%zu%c", &first, &last, &tail);
        if (reply.ranges && current && (got == 1 || got == 2) && range.starts_with("bytes=")) {
            const size_t size = reply.body.size();
            if (got == 1) last = size ? size - 1 : 0;
            if (first >= size || last < first) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            last = std::min(last, size - 1);
            res.status = 206;
            res.set_header("Content-Range", reply.content_range.empty()
                                                ? "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(size)
                                                : reply.content_range);
            reply.body = reply.body.substr(first, last - first + 1);
            from = first;
        }
    } else if (reply.status == 206) {
        // A server that answers a part whatever was asked.
        res.set_header("Content-Range", reply.content_range);
    }
    const std::string path = req.path;
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    const size_t size = body->size();
    // The fault's place in the part served.
    const size_t at = reply.at > from ? std::min(reply.at - from, size) : 0;
    switch (reply.fault) {
        case Fault::none:
            res.set_content(*body, type);
            count(path, size);
            break;
        case Fault::wrong_bytes: {
            std::string wrong = *body;
            for (char& c : wrong) c = static_cast<char>(~c);
            res.set_content(wrong, type);
            count(path, size);
            break;
        }
        case Fault::chunked:
            res.set_chunked_content_provider(
                type, [this, path, body](size_t offset, httplib::DataSink& sink) {
                    if (offset < body->size()) {
                        const size_t n = std::min(kChunk, body->size() - offset);
                        sink.write(body->data() + offset, n);
                        count(path, n);
                    } else {
                        sink.done();
                    }
                    return true;
                });
            break;
        case Fault::chunk_stall:
            res.set_chunked_content_provider(
                type, [this, path, body, at, fd](size_t offset, httplib::DataSink& sink) {
                    if (offset < at) {
                        const size_t n = std::min(kChunk, at - offset);
                        sink.write(body->data() + offset, n);
                        count(path, n);
                        return true;
                    }
                    while (pause(kStallCheck) && !client_gone(fd)) {
                    }
                    return false;
                });
            break;
        case Fault::long_body:
            res.set_content_provider(
                reply.at, type, [this, path, body](size_t offset, size_t, httplib::DataSink& sink) {
                    // One write past the announced end; a body shorter than `at` ends there.
                    if (offset > 0) return false;
                    sink.write(body->data(), body->size());
                    count(path, body->size());
                    return true;
                });
            break;
        case Fault::short_body:
        case Fault::reset:
        case Fault::stall: {
            const Fault fault = reply.fault;
            res.set_content_provider(
                size, type,
                [this, path, body, at, fault, fd](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset < at) {
                        sink.write(body->data() + offset, at - offset);
                        count(path, at - offset);
                        return true;
                    }
                    if (fault == Fault::reset) reset_connection(fd);
                    if (fault == Fault::stall)
                        while (pause(kStallCheck) && !client_gone(fd)) {
                        }
                    // Ending the provider early closes the connection.
                    return false;
                });
            break;
        }
        case Fault::drip: {
            const auto interval = reply.interval;
            res.set_content_provider(
                size, type,
                [this, path, body, interval](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset > 0 && !pause(interval)) return false;
                    sink.write(body->data() + offset, 1);
                    count(path, 1);
                    return true;
                });
            break;
        }
    }
}

TestHttpServer::TestHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    // A client that leaves mid-response must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Impl& m = *impl_;
    m.scheme = scheme == Scheme::https ? "https" : "http";
    m.server = scheme == Scheme::https ? make_tls_server(m.certificate)
                                       : std::make_unique<httplib::Server>();
    httplib::Server& s = *m.server;
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    s.set_keep_alive_max_count(100000);
    // httplib writes headers and body apart; with Nagle each small reply waits on a delayed ACK.
    s.set_tcp_nodelay(true);
    s.set_socket_options([&m](socket_t sock) {
        httplib::default_socket_options(sock);
        m.listener = sock;
    });
    s.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response&) {
        t_connection = m.register_connection(req.remote_port);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [&m](const httplib::Request& req, httplib::Response& res) {
        m.handle(req, res);
    };
    s.Get(".*", handler);
    s.Post(".*", handler);

    m.port = s.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("TestHttpServer: cannot listen on 127.0.0.1");
    // httplib listens with a backlog of 5, too few for a burst of concurrent connections;
    // listening again on the bound socket raises it.
    if (m.listener >= 0) ::listen(m.listener, kBacklog);
    m.thread = std::thread([&s] { s.listen_after_bind(); });
    // stop() is ignored until the accept loop runs.
    while (!s.is_running()) std::this_thread::yield();
}

TestHttpServer::~TestHttpServer() {
    Impl& m = *impl_;
    {
        std::lock_guard lock(m.mutex);
        m.stopping = true;
    }
    m.wake.notify_all();
    m.server->stop();
    {
        std::lock_guard lock(m.mutex);
        for (int fd : m.connections) shutdown(fd, SHUT_RDWR);
    }
    m.thread.join();
    for (int fd : m.connections) close(fd);
}

const std::string& TestHttpServer::certificate_pem() const {
    return impl_->certificate;
}

int TestHttpServer::port() const {
    return impl_->port;
}

std::string TestHttpServer::url(const std::string& path) const {
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void TestHttpServer::set(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[path] = std::move(reply);
    impl_->faulted.erase(path);
}

void TestHttpServer::set_body(const std::string& path, std::string body) {
    Reply r;
    r.body = std::move(body);
    set(path, std::move(r));
}

void TestHttpServer::set_status(const std::string& path, int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    set(path, std::move(r));
}

void TestHttpServer::set_redirect(const std::string& path, std::string location, int status) {
    Reply r;
    r.status = status;
    r.location = std::move(location);
    r.body = "moved";
    set(path, std::move(r));
}

void TestHttpServer::set_fault(const std::string& path, Fault fault, size_t at) {
    std::lock_guard lock(impl_->mutex);
    Reply& r = impl_->replies[path];
    r.fault = fault;
    r.at = at;
    impl_->faulted.erase(path);
}

std::vector<Received> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

uint64_t TestHttpServer::bytes_served(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->served.find(path);
    return it == impl_->served.end() ? 0 : it->second;
}

std::vector<std::string> TestHttpServer::request_lines() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> lines;
    for (const auto& r : impl_->received) lines.push_back(r.line());
    return lines;
}

namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string Received::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return {};
}

bool Received::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

}  // namespace dlaunch::test
