/*
 * Runs the project's programs as child processes for the tests and talks HTTP to the server over
 * loopback. A one-shot program is spawned, waited for and read back from output files, while
 * ServeProcess keeps its child running and learns the port from the first line the child prints.
 * That port is then passed to the HTTP helpers, which open a new connection for each request.
 * Failures to start a child are recorded as test failures and do not throw.
 */
#include "apps/programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/test_env.h"

extern char** environ;

namespace dlaunch::test {

namespace {

// The result points into the strings of `argv`, which must stay alive and unchanged until the
// spawn is done. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// A child ended by a signal has no exit code and yields -1, which no normal exit can give.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    // A signal to the test process can interrupt the wait; giving up then would leave the child
    // unreaped and its code lost.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_code_of(status);
}

// One write may take only part of the data, so each round goes on from `done`.
bool write_all(int fd, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns when every write end is closed or on an error, in both cases with what has arrived so
// far.
std::string read_to_end(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s;
        s.append(buf, static_cast<size_t>(n));
    }
}

// A fresh name under `scratch` for one program's output.
std::string scratch_name(const std::string& scratch, const char* kind) {
    // Boots run from several test threads at once.
    static std::atomic<int> made = 0;
    // `scratch` is joined without a separator, so it must end in a slash to name a folder. The
    // atomic increment gives each caller its own number.
    return scratch + kind + std::to_string(++made);
}

}  // namespace

// Output goes to files, not pipes, so a program that prints a lot cannot block on a full pipe
// while this function waits for it to exit.
Run run_program(const std::vector<std::string>& argv, const std::string& scratch) {
    const std::string base = scratch_name(scratch, "run");
    const std::string out_file = base + ".out", err_file = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    std::vector<char*> args = c_args(argv);
    // posix_spawn does not search PATH, so `argv[0]` has to be a path. It returns the error number
    // itself, which is why the message below does not use errno.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Run r;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return r;
    }
    r.code = wait_for(pid);
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    return r;
}

ServeProcess::ServeProcess(const std::vector<std::string>& args, const std::string& scratch)
    : err_file_(scratch_name(scratch, "serve") + ".err") {
    int out[2];
    // Close-on-exec keeps both ends out of children that other threads spawn meanwhile; a stray
    // copy of the write end would keep the reader from seeing the end. The dup2 below gives this
    // child a stdout without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> argv = {DLAUNCH_SERVE};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargs = c_args(argv);
    const int spawned = posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The child now holds the only write end, so the reads below also finish if it exits before
    // printing a full line.
    stdout_fd_ = out[0];
    if (spawned != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return;
    }
    // The first line, byte by byte, so nothing after it is taken from the pipe yet.
    char c;
    while (::read(stdout_fd_, &c, 1) == 1 && c != '\n') first_line_ += c;
    const std::string prefix = "listening on http://127.0.0.1:";
    if (first_line_.starts_with(prefix) && first_line_.ends_with('/')) {
        address_ = first_line_.substr(std::string("listening on ").size());
        port_ = std::atoi(first_line_.c_str() + prefix.size());
    }
}

ServeProcess::~ServeProcess() {
    // After stop() `pid_` is -1, and kill() with -1 would signal every process it may reach, so
    // the guard matters. The wait reaps the killed child.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_);
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Sends the signal, reaps the child and then collects what it printed after the first line. A
// second call finds no child and returns -1.
int ServeProcess::stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const int code = wait_for(pid_);
    pid_ = -1;
    out_ = read_to_end(stdout_fd_);
    return code;
}

std::string ServeProcess::err() const {
    return read_file(err_file_);
}

std::string HttpReply::header(const std::string& name) const {
    size_t at = 0;
    while (at < head.size()) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end == std::string::npos ? head.size() : end + 2;
        const size_t colon = line.find(':');
        // The colon must sit right after a name of the same length, which also keeps the
        // comparison below within the line. "Content-Length: 12" has it at 14, so asking for
        // "content-length" gives "12".
        if (colon != name.size()) continue;
        if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            continue;
        const size_t v = line.find_first_not_of(' ', colon + 1);
        // A header with an empty value looks the same to the caller as an absent one.
        return v == std::string::npos ? std::string() : line.substr(v);
    }
    return {};
}

namespace {

// Sends `request` on a connection of its own and reads the answer to its end, or (`drop`) closes
// the connection at once, the answer unread.
HttpReply send_request(int port, const std::string& request, bool drop = false) {
    HttpReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && write_all(fd, request) &&
        !drop) {
        // Reading to the end works as the whole answer because both request builders ask for
        // "Connection: close".
        const std::string all = read_to_end(fd);
        const size_t head_end = all.find("\r\n\r\n");
        if (all.starts_with("HTTP/1.1 ") && head_end != std::string::npos) {
            // Skips the 9 characters of "HTTP/1.1 " to reach the status code.
            reply.status = std::atoi(all.c_str() + 9);
            const size_t first = all.find("\r\n");
            // Keeps the header lines without the status line, each still ending in its line break,
            // as header() expects.
            reply.head = all.substr(first + 2, head_end + 2 - (first + 2));
            reply.body = all.substr(head_end + 4);
        }
    }
    ::close(fd);
    return reply;
}

std::string post_request(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Each line in `headers` must end in "\r\n" itself, since the blank line closing the request
// follows directly.
HttpReply http_get(int port, const std::string& target, const std::string& headers) {
    return send_request(port, "GET " + target +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                  headers + "\r\n");
}

HttpReply http_post(int port, const std::string& target, const std::string& body) {
    return send_request(port, post_request(target, body));
}

void http_post_and_drop(int port, const std::string& target, const std::string& body) {
    send_request(port, post_request(target, body), true);
}

}  // namespace dlaunch::test
