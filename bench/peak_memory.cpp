// peak_memory OUT -- PROGRAM ARGS...: runs PROGRAM and writes to OUT the peak, in KiB, of what it
// holds: its resident memory other than shared memory, plus the sizes of the memory files
// (memfds) it has open, sampled every millisecond from /proc; at least its peak resident set as
// the kernel counts it at exit. A memory file's pages are shared memory whether mapped or not,
// so each is counted once, at its size. Exits with PROGRAM's status.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// VmRSS minus RssShmem of /proc/PID/status, in KiB; -1 when the process is gone.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return -1;
    long rss = -1, shmem = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        if (line.starts_with("RssShmem:")) shmem = std::stol(line.substr(9));
    }
    return rss < 0 ? -1 : rss - shmem;
}

// The sizes of the memory files among the open files of PID, in KiB.
long memfd_kib(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    long kib = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = dir + "/" + e->d_name;
        char target[256];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        struct stat st {};
        if (std::strncmp(target, "/memfd:", 7) == 0 && stat(path.c_str(), &st) == 0)
            kib += static_cast<long>(st.st_size / 1024);
    }
    closedir(d);
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: peak_memory OUT -- PROGRAM ARGS...\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "peak_memory: fork failed: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        std::fprintf(stderr, "peak_memory: cannot run %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    long peak = 0;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "peak_memory: wait failed: %s\n", std::strerror(errno));
            return 2;
        }
        if (const long rss = resident_kib(pid); rss >= 0)
            peak = std::max(peak, rss + memfd_kib(pid));
        usleep(1000);
    }
    peak = std::max(peak, usage.ru_maxrss);
    // Beside the target, then renamed: a reader never finds half a figure.
    const std::string part = std::string(argv[1]) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    const bool written = out && std::fprintf(out, "%ld\n", peak) > 0;
    if (!out || std::fclose(out) != 0 || !written || std::rename(part.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "peak_memory: cannot write %s: %s\n", argv[1], std::strerror(errno));
        std::remove(part.c_str());
        return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
