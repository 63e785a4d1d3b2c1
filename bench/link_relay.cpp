// link_relay: a shaped link for the benchmarks. Relays TCP connections from a loopback port to a
// target, pacing the bytes of each direction to a bandwidth that all connections share (one
// bottleneck, as a mobile link is) and delaying each direction by half a round trip. TLS passes
// through untouched. Optionally cuts the first connection after a number of bytes towards the
// client, as a link that breaks mid-download.
//
//   link_relay --to HOST:PORT [--port N] [--mbit M] [--rtt-ms R] [--cut-after BYTES]
//   link_relay --free-port
//
// Prints "listening on 127.0.0.1:PORT mbit=M rtt_ms=R" first; runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;
// The kernel's buffer of what the target sent and the relay has not read yet: kept small, so
// the target's count of bytes sent stays close to what went onto the link.
constexpr int kReceiveBuffer = 64 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    int to_port = 0;
    int port = 0;
    double mbit = 0;  // 0: no limit
    int rtt_ms = 0;
    long long cut_after = -1;
};

// One direction of the link: the time its bottleneck is free again.
struct Link {
    std::mutex mutex;
    Clock::time_point free_at = Clock::now();
};

Options g_options;
Link g_down, g_up;

// Bytes a direction may hold on its way before it stops reading (the far end then waits): about
// one round trip of the link, as much as a link of that bandwidth and delay has in flight.
size_t max_queued() {
    if (g_options.mbit <= 0) return 1 << 20;
    const double round_trip = g_options.mbit * 1e6 / 8 * g_options.rtt_ms / 1000;
    return std::max<size_t>(64 * 1024, static_cast<size_t>(round_trip));
}

struct Chunk {
    Clock::time_point at;
    std::string bytes;
    bool end = false;  // after the bytes: the source closed (or the link was cut)
    bool cut = false;
};

// One direction of one connection: a reader that stamps each piece with the time it leaves the
// far end of the link, and a writer that hands it on then.
class Direction {
  public:
    Direction(int from, int to, Link& link) : from_(from), to_(to), link_(link) {}

    void run_reader(bool cuttable) {
        std::string buf(kChunk, '\0');
        long long passed = 0;
        for (;;) {
            const ssize_t n = ::read(from_, buf.data(), buf.size());
            Chunk c;
            if (n > 0)
                c.bytes.assign(buf.data(), static_cast<size_t>(n));
            else
                c.end = true;
            if (cuttable && g_options.cut_after >= 0 && !c.end &&
                passed + n >= g_options.cut_after) {
                c.bytes.resize(static_cast<size_t>(g_options.cut_after - passed));
                c.end = c.cut = true;
            }
            passed += n > 0 ? n : 0;
            c.at = depart(c.bytes.size()) + std::chrono::microseconds(g_options.rtt_ms * 1000 / 2);
            {
                std::unique_lock lock(mutex_);
                space_.wait(lock, [&] { return queued_ < max_queued(); });
                queued_ += c.bytes.size();
                const bool end = c.end;
                queue_.push_back(std::move(c));
                ready_.notify_one();
                if (end) return;
            }
        }
    }

    // Returns whether the link was cut here.
    bool run_writer() {
        for (;;) {
            Chunk c;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty(); });
                c = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= c.bytes.size();
                space_.notify_one();
            }
            std::this_thread::sleep_until(c.at);
            size_t off = 0;
            while (off < c.bytes.size()) {
                const ssize_t w =
                    ::send(to_, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
                if (w <= 0) {
                    c.end = true;
                    break;
                }
                off += static_cast<size_t>(w);
            }
            if (c.end) {
                if (c.cut) return true;
                ::shutdown(to_, SHUT_WR);
                return false;
            }
        }
    }

  private:
    // When the last bit of `n` bytes leaves the bottleneck.
    Clock::time_point depart(size_t n) {
        std::lock_guard lock(link_.mutex);
        const auto now = Clock::now();
        if (link_.free_at < now) link_.free_at = now;
        if (g_options.mbit > 0)
            link_.free_at += std::chrono::microseconds(
                static_cast<long long>(static_cast<double>(n) * 8.0 / g_options.mbit));
        return link_.free_at;
    }

    int from_, to_;
    Link& link_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Chunk> queue_;
    size_t queued_ = 0;
};

int connect_to(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void relay(int client, bool first) {
    const int server = connect_to(g_options.host, g_options.to_port);
    if (server < 0) {
        ::close(client);
        return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto down = std::make_shared<Direction>(server, client, g_down);
    auto up = std::make_shared<Direction>(client, server, g_up);
    const bool cuttable = first && g_options.cut_after >= 0;
    std::thread down_reader([down, cuttable] { down->run_reader(cuttable); });
    std::thread up_reader([up] { up->run_reader(false); });
    std::thread up_writer([up] { up->run_writer(); });
    if (down->run_writer()) {
        // The link breaks: the client sees its connection end mid-body.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    up_writer.join();
    ::shutdown(server, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
    down_reader.join();
    up_reader.join();
    ::close(client);
    ::close(server);
}

int listen_on(int port, int& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    bound = ntohs(a.sin_port);
    return fd;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "link_relay: %s\nusage: link_relay --to HOST:PORT [--port N] [--mbit M] "
                 "[--rtt-ms R] [--cut-after BYTES] | --free-port\n",
                 why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--free-port") {
            int port = 0;
            const int fd = listen_on(0, port);
            if (fd < 0) return 1;
            ::close(fd);
            std::printf("%d\n", port);
            return 0;
        }
        if (i + 1 >= argc) usage(("missing value of " + flag).c_str());
        const std::string v = argv[++i];
        if (flag == "--to") {
            const size_t colon = v.rfind(':');
            if (colon == std::string::npos) usage("--to needs HOST:PORT");
            g_options.host = v.substr(0, colon);
            g_options.to_port = std::atoi(v.c_str() + colon + 1);
        } else if (flag == "--port") {
            g_options.port = std::atoi(v.c_str());
        } else if (flag == "--mbit") {
            g_options.mbit = std::atof(v.c_str());
        } else if (flag == "--rtt-ms") {
            g_options.rtt_ms = std::atoi(v.c_str());
        } else if (flag == "--cut-after") {
            g_options.cut_after = std::atoll(v.c_str());
        } else {
            usage(("unknown flag " + flag).c_str());
        }
    }
    if (g_options.to_port <= 0) usage("--to is required");
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    const int listener = listen_on(g_options.port, port);
    if (listener < 0) {
        std::perror("link_relay: listen");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d mbit=%g rtt_ms=%d\n", port, g_options.mbit,
                g_options.rtt_ms);
    std::fflush(stdout);
    bool first = true;
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(relay, client, first).detach();
        first = false;
    }
}
