#pragma once
// An HTTP server inside the test process, on loopback, for tests of real transfers. Each path
// answers what the test set for it (a body, a status, a redirect, or one of the faults below);
// every request is recorded, so tests assert the exact URLs asked for. Unknown paths answer 404.
// The server runs on its own threads from construction to destruction and serves up to 64
// connections at once; the destructor returns promptly even while responses are stalled or
// dripping and clients still hold connections.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dlaunch::test {

// How a path's body goes out. `at` is Reply::at.
enum class Fault {
    none,         // the body, with its Content-Length
    chunked,      // the body in chunks, without a Content-Length
    reset,        // `at` bytes of the body, then the connection is reset (RST)
    short_body,   // announces the body's length, sends `at` bytes and closes the connection
    long_body,    // announces `at` bytes, sends the whole body
    stall,        // announces the body's length, sends `at` bytes, then nothing (until the
                  // client leaves or the server stops)
    drip,         // the body one byte per Reply::interval
    wrong_bytes,  // as many bytes as the body, every one of them different
    chunk_stall,  // `at` bytes of the body in chunks, without a Content-Length, then nothing
                  // (as stall)
};

struct Reply {
    std::string body;
    // A 3xx status with `location` redirects; 4xx and 5xx send the body as the error page.
    int status = 200;
    std::string location;
    Fault fault = Fault::none;
    // Counted in the whole body, also when a range of it is served.
    size_t at = 0;
    std::chrono::milliseconds interval{1};
    // How many requests meet the fault; later ones are answered without it. 0: every one.
    int fault_times = 0;
    // Sent with a 200 or 206 when not empty.
    std::string etag, last_modified;
    // A request "Range: bytes=N-" (or N-M) of a 200 answer gets 206 with that part, or 416 when
    // it starts past the end, unless If-Range names neither validator; false serves the whole
    // with 200, as a server that ignores Range does.
    bool ranges = true;
    // Sent in a 206 instead of the right Content-Range, for servers that get it wrong. With
    // status 206 every request gets the body as it is with this Content-Range, Range or not.
    std::string content_range;
    // Sent with every answer of the path, whatever its status ("Retry-After", "30").
    std::vector<std::pair<std::string, std::string>> headers;
};

struct Received {
    struct Part {
        std::string name, value, file_name, content_type;
    };
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<Part> parts;                   // of a multipart form, by name
    int remote_port = 0;                       // the client's end of the connection it came on
    std::chrono::steady_clock::time_point at;  // when it arrived

    // "GET /a?b=1"
    std::string line() const { return method + " " + target; }
    // The first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

class TestHttpServer {
  public:
    enum class Scheme { http, https };
    // Listens on 127.0.0.1 on a free port. https uses a fresh self-signed certificate for
    // localhost and 127.0.0.1 that no client trusts unless given it.
    explicit TestHttpServer(Scheme scheme = Scheme::http);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const;
    // The https server's certificate as PEM; empty for http.
    const std::string& certificate_pem() const;
    // "http://127.0.0.1:PORT" + path (path starts with "/", may carry a query).
    std::string url(const std::string& path) const;

    // What `path` (without query) answers to GET and POST from now on; replaces what was set.
    void set(const std::string& path, Reply reply);
    void set_body(const std::string& path, std::string body);
    void set_status(const std::string& path, int status, std::string body = {});
    // `location` is a path of this server or any URL.
    void set_redirect(const std::string& path, std::string location, int status = 302);
    // Keeps the path's body and status (an empty 200 when nothing was set).
    void set_fault(const std::string& path, Fault fault, size_t at = 0);

    // Every request so far, in arrival order.
    std::vector<Received> requests() const;
    // Body bytes sent for `path` (without query) so far, over every request of it.
    uint64_t bytes_served(const std::string& path) const;
    std::vector<std::string> request_lines() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dlaunch::test
