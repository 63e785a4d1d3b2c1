#pragma once
// Debian's nginx as a test's own process: a configuration generated into a folder of the test,
// free loopback ports, no system service, stopped by the destructor. With it the certificates
// that HTTPS needs, made with the openssl command at test time.
#include <sys/types.h>

#include <string>
#include <vector>

namespace dlaunch::test {

// The nginx program, or empty when it is not installed (./run installs nginx-light).
std::string nginx_program();

// Certificate authorities and server certificates made in `dir` with the openssl command
// (P-256 keys, valid for two days). Throws std::runtime_error naming the command that failed.
class TestCerts {
  public:
    explicit TestCerts(std::string dir);
    // A new authority; returns its certificate's PEM file (the key lies beside it).
    std::string authority(const std::string& name);
    // A server certificate for `names` (subjectAltName entries, e.g. "DNS:localhost,IP:127.0.0.1")
    // signed by the authority `ca`; returns its PEM file, the key is the same path with ".key".
    std::string server(const std::string& name, const std::string& ca, const std::string& names);

  private:
    std::string dir_;
};

class Nginx {
  public:
    // `http` goes into the http block after the fixture's own settings (logs, temporary
    // folders, types); in it "@PORT0@", "@PORT1@", ... stand for the `ports` free loopback ports
    // and "@PREFIX@" for `prefix`, the folder the process keeps its files in. Returns once every
    // port accepts connections; throws std::runtime_error with nginx's complaint otherwise.
    Nginx(std::string prefix, const std::string& http, int ports = 1);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port(int i = 0) const { return ports_.at(static_cast<size_t>(i)); }
    // "https://127.0.0.1:PORT" + path.
    std::string url(const std::string& path, int i = 0) const;
    // The access log so far, a line per request:
    //   "<server port> <method> <uri with query> <status> <protocol> <body bytes> <cache status>
    //    <connection serial> <requests on it so far>"
    // e.g. "41234 GET /android/_versionh?_t2026 200 HTTP/2.0 3120 MISS 7 2" (cache status "-"
    // when no cache was asked).
    std::vector<std::string> log() const;
    std::string error_log() const;

  private:
    bool start(const std::string& http, int ports);
    void stop();

    std::string prefix_;
    std::vector<int> ports_;
    pid_t pid_ = -1;
};

}  // namespace dlaunch::test
