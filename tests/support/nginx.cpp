/*
 * Runs a real nginx as a child process for tests and makes short-lived certificates for it with
 * the openssl program. The Nginx constructor calls start(), which picks loopback ports, writes
 * them into a configuration, spawns nginx and polls until each port accepts; stop() ends the child
 * and reaps it. pid_ ties these together: it is negative whenever there is no child to signal.
 * TestCerts keeps its files in one directory by name, so authority() must have made a CA before
 * server() can sign with it. Failures are thrown as std::runtime_error with the program's own
 * output.
 */
#include "support/nginx.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dlaunch::test {

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened gives an empty string, so the logs can be read before
// nginx has created them.
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts argv with stdin from /dev/null and stdout and stderr into `log`; -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    // The pointers refer to the strings of argv, which must stay alive and unchanged during the
    // call. argv needs at least one element, and the first must be a path, since posix_spawn does
    // not search PATH.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so stdout already points to the log when
    // stderr is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Returns the exit code, or -1 if the process died from a signal or cannot be waited for. A wait
// interrupted by a signal is repeated.
int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = spawn(argv, log);
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    if (pid < 0 || wait_exit(pid) != 0)
        throw std::runtime_error("TestCerts: '" + line + "' failed: " + slurp(log));
}

// Ports that were free a moment ago, each different.
std::vector<int> free_ports(int n) {
    // The sockets stay open until all the ports are chosen. Closing each one at once would let the
    // kernel hand out the same port twice.
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("Nginx: no free loopback port");
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (const int fd : fds) close(fd);
    return ports;
}

// A connection succeeds as soon as the port is listening, so this does not show that TLS or the
// configuration behind it works.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// The search goes on after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text to find must not be empty, as it would match at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string nginx_program() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

TestCerts::TestCerts(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
}

// Leaves name.key and name.pem in dir_, where server() looks for them by the same name. The key is
// not encrypted (-nodes), since stdin is /dev/null and nobody could type a passphrase.
std::string TestCerts::authority(const std::string& name) {
    const std::string base = dir_ + "/" + name;
    run({"/usr/bin/openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         base + ".key",
         "-out",
         base + ".pem",
         "-days",
         "2",
         "-subj",
         "/CN=dlaunch test " + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        base + ".log");
    return base + ".pem";
}

// ca is the name once given to authority(), not a path. names uses openssl's subjectAltName
// syntax: for a client that checks the host in Nginx::url() it must include IP:127.0.0.1.
std::string TestCerts::server(const std::string& name, const std::string& ca,
                              const std::string& names) {
    const std::string base = dir_ + "/" + name;
    const std::string authority = dir_ + "/" + ca;
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(base + ".ext");
        ext << "subjectAltName=" << names << "\n"
            << "basicConstraints=CA:FALSE\n"
            << "keyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name},
        base + ".log");
    // Signs the request with the authority's key. The extensions come from the .ext file because
    // the request made above carries none.
    run({"/usr/bin/openssl", "x509", "-req", "-in", base + ".csr", "-CA", authority + ".pem",
         "-CAkey", authority + ".key", "-CAcreateserial", "-CAserial", base + ".srl", "-days", "2",
         "-sha256", "-extfile", base + ".ext", "-out", base + ".pem"},
        base + ".log");
    return base + ".pem";
}

// http is the content of nginx's http block, with @PREFIX@ and @PORT0@, @PORT1@ and so on as
// placeholders. Only a port already in use makes start() return false and leads to another
// attempt; its other failures throw and end the loop.
Nginx::Nginx(std::string prefix, const std::string& http, int ports) : prefix_(std::move(prefix)) {
    if (nginx_program().empty()) throw std::runtime_error("Nginx: nginx is not installed");
    fs::create_directories(prefix_ + "/tmp");
    // A port taken between choosing it and nginx binding it is chosen again.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(http, ports)) return;
    throw std::runtime_error("Nginx: could not start: " + error_log());
}

Nginx::~Nginx() {
    stop();
}

bool Nginx::start(const std::string& http, int ports) {
    ports_ = free_ports(ports);
    std::string body = replaced(http, "@PREFIX@", prefix_);
    // The closing @ belongs to the placeholder: without it, @PORT1 would also match the start of
    // @PORT10@.
    for (int i = 0; i < ports; ++i)
        body = replaced(body, "@PORT" + std::to_string(i) + "@", std::to_string(ports_[i]));
    const std::string p = prefix_;
    std::ofstream conf(p + "/nginx.conf");
    // One process, in the foreground: the test's child, stopped by its pid.
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "pid " << p << "/nginx.pid;\n"
         << "error_log " << p << "/error.log warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "    log_format dlaunch_test '$server_port $request_method $request_uri $status "
            "$server_protocol $body_bytes_sent $upstream_cache_status $connection "
            "$connection_requests';\n"
         << "    access_log " << p << "/access.log dlaunch_test;\n"
         << "    client_body_temp_path " << p << "/tmp/body;\n"
         << "    proxy_temp_path " << p << "/tmp/proxy;\n"
         << "    fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
         << "    uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
         << "    scgi_temp_path " << p << "/tmp/scgi;\n"
         << "    types { application/json json; image/png png; text/plain txt; }\n"
         << "    default_type application/octet-stream;\n"
         << "    sendfile on;\n"
         << "    tcp_nodelay on;\n"
         << body << "\n}\n";
    // Flushes the configuration to disk before nginx is started to read it.
    conf.close();
    // A log left by an earlier attempt could still say "Address already in use" and make a
    // different failure look like a taken port.
    fs::remove(p + "/error.log");
    pid_ = spawn({nginx_program(), "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"},
                 p + "/nginx.out");
    if (pid_ < 0) throw std::runtime_error("Nginx: cannot start " + nginx_program());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A match means that nginx has exited and is now reaped. pid_ must be cleared here, or
        // stop() could later signal an unrelated process that was given the same pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (error_log().find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("Nginx: exited at start: " + error_log() +
                                     slurp(p + "/nginx.out"));
        }
        bool all = true;
        // After the first port that refuses, the rest are skipped until the next pass, 5 ms later.
        for (const int port : ports_) all = all && accepts(port);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // When the constructor throws, the destructor does not run, so the child has to be stopped
    // here.
    stop();
    throw std::runtime_error("Nginx: no port accepted within 20 s: " + error_log());
}

// Does nothing without a child, so calling it again, or before the destructor does, is harmless.
// It returns only after the process has been waited for, which leaves no zombie.
void Nginx::stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be ignored, so the wait after it may block without a deadline.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::string Nginx::url(const std::string& path, int i) const {
    return "https://127.0.0.1:" + std::to_string(port(i)) + path;
}

// Reads the whole access log again on each call, one line per request in the field order of
// dlaunch_test. nginx logs a request once it is finished, so a client may have its answer slightly
// before the line appears.
std::vector<std::string> Nginx::log() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(prefix_ + "/access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Nginx::error_log() const {
    return slurp(prefix_ + "/error.log");
}

}  // namespace dlaunch::test
