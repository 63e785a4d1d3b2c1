#include "engine/crash_mark.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/files.h"

namespace dlaunch::engine::crash_mark {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxText = 200;

// Written only while no handler of ours is installed or with the file closed (g_fd < 0), read by
// the handlers.
struct sigaction g_before[std::size(kSignals)];
char g_text[kMaxText + 1];
std::atomic<size_t> g_text_size{0};
std::atomic<int> g_fd{-1};
std::atomic<bool> g_marked{false};
bool g_installed = false;

// The handlers are installed for kSignals only.
size_t slot_of(int sig) {
    size_t i = 0;
    while (i + 1 < std::size(kSignals) && kSignals[i] != sig) ++i;
    return i;
}

// "<text> signal <sig>\n" into `out`, which holds kMaxText + 32 bytes; its length.
size_t format(char* out, const char* text, size_t n, int sig) {
    std::memcpy(out, text, n);
    static constexpr char kWord[] = " signal ";
    std::memcpy(out + n, kWord, sizeof kWord - 1);
    n += sizeof kWord - 1;
    char digits[12];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < sizeof digits);
    while (d > 0) out[n++] = digits[--d];
    out[n++] = '\n';
    return n;
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void end_by_default(int sig) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs: delivered, with the default action, once it returns. A
    // fault raised by the hardware comes again as the instruction runs again.
    raise(sig);
}

void on_fatal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const int fd = g_fd.load();
    // The first fatal signal is the cause: one raised while it is handled (abort() by a
    // sanitizer's report, a second thread) keeps its mark.
    const bool marks = fd >= 0 && !g_marked.exchange(true);
    if (marks) {
        char mark[kMaxText + 32];
        const size_t n = format(mark, g_text, g_text_size.load(), sig);
        ::lseek(fd, 0, SEEK_SET);
        write_all(fd, mark, n);
    }
    const struct sigaction& before = g_before[slot_of(sig)];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else if (before.sa_handler == SIG_DFL || info == nullptr || info->si_code > 0) {
        // A fault of the hardware ends the process even where it was ignored.
        end_by_default(sig);
        errno = saved_errno;
        return;
    }
    // The earlier handler returned (or the signal, sent by a process, was ignored before us): the
    // process goes on. Not after abort(), which ends the process by SIGABRT once its handler
    // returns: that mark stays.
    if (marks && sig != SIGABRT) {
        if (::ftruncate(fd, 0) != 0) {
            // Nothing more can be done from a handler; a mark that stays counts as a crash.
        }
        g_marked = false;
    }
    errno = saved_errno;
}

void install() {
    if (g_installed) return;
    g_installed = true;
    // The main thread's alternate stack, unless one is set (a sanitizer's): never freed, the
    // handlers may run until the process ends.
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        const size_t size = std::max<size_t>(static_cast<size_t>(SIGSTKSZ), 64 * 1024);
        stack_t alt = {};
        alt.ss_sp = new char[size];
        alt.ss_size = size;
        sigaltstack(&alt, nullptr);
    }
    struct sigaction sa = {};
    sa.sa_sigaction = on_fatal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &g_before[i]);
}

}  // namespace

std::string mark_of(std::string_view text, int sig) {
    text = text.substr(0, kMaxText);
    char mark[kMaxText + 32];
    return std::string(mark, format(mark, text.data(), text.size(), sig));
}

void arm(const std::string& path, std::string_view text) {
    // No handler writes while the text changes.
    const int old = g_fd.exchange(-1);
    if (old >= 0) ::close(old);
    text = text.substr(0, kMaxText);
    std::memcpy(g_text, text.data(), text.size());
    g_text_size = text.size();
    g_marked = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError("open the crash mark file", path, errno);
    install();
    g_fd = fd;
}

std::string read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        throw FileError("open the crash mark file", path, errno);
    }
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw FileError("read the crash mark file", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // A mark is short; anything longer is not one of ours.
        if (out.size() > kMaxText + 32) break;
    }
    ::close(fd);
    return out;
}

}  // namespace dlaunch::engine::crash_mark
