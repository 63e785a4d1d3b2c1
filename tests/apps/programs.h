#pragma once
// Running the built programs from tests: to their end, or (the server) in the background until a
// signal stops it. Paths of the programs come from the build as compile definitions.
#include <sys/types.h>

#include <string>
#include <vector>

namespace dlaunch::test {

struct Run {
    int code = -1;  // the exit code; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the arguments and waits for it; its output is kept in files under `scratch`.
Run run_program(const std::vector<std::string>& argv, const std::string& scratch);

// dlaunch-serve running in the background. The constructor returns once the server has printed
// its first line (the address); the destructor kills a server that is still running.
class ServeProcess {
  public:
    ServeProcess(const std::vector<std::string>& args, const std::string& scratch);
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    const std::string& first_line() const { return first_line_; }
    // "http://127.0.0.1:PORT/", taken from the first line; empty when it was not an address.
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Sends `sig`, waits for the exit and returns it as run_program does; out() then holds what
    // the server printed after its first line.
    int stop(int sig);
    const std::string& out() const { return out_; }
    std::string err() const;

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string err_file_;
    std::string first_line_;
    std::string address_;
    int port_ = 0;
    std::string out_;
};

struct HttpReply {
    int status = 0;    // 0 when no answer could be read
    std::string head;  // the header lines, each ending in "\r\n"
    std::string body;
    // The value of the first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const;
};

// One GET of `target`, sent exactly as given (no normalisation of "..", no escaping), on a
// connection of its own; `headers` ("Name: value\r\n" lines) go with it.
HttpReply http_get(int port, const std::string& target, const std::string& headers = {});
// One POST of `body` as application/json, on a connection of its own.
HttpReply http_post(int port, const std::string& target, const std::string& body);
// The same POST, the connection closed as soon as the request is written: an answer lost.
void http_post_and_drop(int port, const std::string& target, const std::string& body);

}  // namespace dlaunch::test
