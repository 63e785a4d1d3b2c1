/*
 * Does the file-system work of the engine through one process-wide backend that can be swapped, by
 * default one built on POSIX calls. Callers reach it through the accessors near the end, which
 * share a mutex with the setter. The writing methods differ only in the open flags they hand to
 * one helper, which opens, writes everything, syncs if asked and closes. Failures become a
 * FileError carrying errno, while the yes-or-no queries answer false. Temporary names carry the
 * process id, so a leftover can be traced to its maker and that process checked for life.
 */
#include "engine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace dlaunch::engine {

namespace {

// Guards the slot holding the pointer, not the backend's own work: file operations run outside
// this lock.
std::mutex g_backend_mutex;
// Built on first use, so code running during static initialisation can already ask for it. Callers
// hold g_backend_mutex.
std::shared_ptr<FileBackend>& backend_slot() {
    static std::shared_ptr<FileBackend> b = std::make_shared<RealFileBackend>();
    return b;
}

// Closes its descriptor when the scope ends, also by an exception; -1 means it owns nothing. A
// copy would close the same descriptor twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Faults in the whole pages of a large buffer about to be filled in one call, rather than one
// fault per page as the copy reaches it: several times cheaper where faults are dear (virtual
// machines). Merely skipped where the kernel cannot (before Linux 5.14).
void prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kWorthIt = size_t{256} << 10;
    if (n < kWorthIt) return;
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end rounds down, so only pages wholly inside the buffer are
    // touched. With 4096-byte pages, p = 0x1010 and n = 0x50000 give 0x2000 to 0x51000. The result
    // of madvise is ignored, since without it the pages simply fault in later.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

void write_fully(int fd, std::span<const uint8_t> bytes, const std::string& path) {
    size_t done = 0;
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the 6
    // from offset 4. An interrupted call is repeated from the same offset.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("write", path, errno);
        }
        done += static_cast<size_t>(n);
    }
}

std::atomic<uint64_t> g_file_syncs{0}, g_folder_syncs{0}, g_sync_ns{0};

// fsync (fdatasync for a file: its length is among the data it syncs), counted and timed; 0 or
// the errno.
int timed_sync(int fd, bool folder) {
    const auto start = std::chrono::steady_clock::now();
    // errno is saved at once, before the clock is read again. Failed syncs count in the totals
    // too.
    const int err = (folder ? ::fsync(fd) : ::fdatasync(fd)) == 0 ? 0 : errno;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    g_sync_ns += static_cast<uint64_t>(ns.count());
    ++(folder ? g_folder_syncs : g_file_syncs);
    return err;
}

void write_with_flags(const std::string& path, std::span<const uint8_t> bytes, int flags,
                      bool sync = false) {
    Fd f;
    f.fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (f.fd < 0) throw FileError("open", path, errno);
    write_fully(f.fd, bytes, path);
    if (sync)
        if (const int err = timed_sync(f.fd, false)) throw FileError("sync", path, err);
    // Closed by hand because close can report a late write error, which the destructor would drop.
    // The descriptor leaves f first, so the throw below cannot close it a second time.
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) throw FileError("write", path, errno);
}

}  // namespace

FileError::FileError(const std::string& op, const std::string& path, int err)
    : std::runtime_error("Failed to " + op + " '" + path + "': " + std::strerror(err)),
      code_(err) {}

// For failures without an errno: code() stays 0.
FileError::FileError(const std::string& op, const std::string& path, const std::string& reason)
    : std::runtime_error("Failed to " + op + " '" + path + "': " + reason) {}

bool RealFileBackend::is_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as one; a missing or unreachable path
    // is simply false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RealFileBackend::is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<uint8_t> RealFileBackend::read(const std::string& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw FileError("open", path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw FileError("read", path, errno);
    // Opening a folder read-only succeeds, so it is refused here by name.
    if (S_ISDIR(st.st_mode)) throw FileError("read", path, EISDIR);
    std::vector<uint8_t> out;
    // The size is only a hint for the allocation. The loop reads until end of file, so a file that
    // grows meanwhile, or reports size 0 as those in /proc do, is still read to its end.
    out.reserve(static_cast<size_t>(st.st_size));
    prefault(out.data(), out.capacity());
    uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", path, errno);
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

void RealFileBackend::write(const std::string& path, std::span<const uint8_t> bytes) {
    // O_TRUNC empties an existing file at open, so a write that fails later has already lost the
    // old content.
    write_with_flags(path, bytes, O_CREAT | O_TRUNC);
}

void RealFileBackend::write_new(const std::string& path, std::span<const uint8_t> bytes) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link.
    write_with_flags(path, bytes, O_CREAT | O_EXCL);
}

void RealFileBackend::write_new_synced(const std::string& path, std::span<const uint8_t> bytes) {
    write_with_flags(path, bytes, O_CREAT | O_EXCL, true);
}

void RealFileBackend::sync_dir(const std::string& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.fd < 0) throw FileError("open folder", path, errno);
    // A file system that cannot sync a folder (EINVAL) keeps its names by its own rules.
    if (const int err = timed_sync(f.fd, true); err != 0 && err != EINVAL)
        throw FileError("sync folder", path, err);
}

void RealFileBackend::append(const std::string& path, std::span<const uint8_t> bytes) {
    write_with_flags(path, bytes, O_CREAT | O_APPEND);
}

void RealFileBackend::rename(const std::string& from, const std::string& to) {
    // The operation text holds the first path, so the message reads: Failed to rename 'a' to 'b':
    // reason.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw FileError("rename '" + from + "' to", to, errno);
}

void RealFileBackend::remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) throw FileError("delete", path, errno);
}

void RealFileBackend::create_dirs(const std::string& path) {
    if (path.empty()) throw FileError("create folder", path, ENOENT);
    std::string partial;
    size_t start = 0;
    // Each pass makes the prefix up to the next slash. "/a//b" yields "", "/a", "/a/" and "/a//b";
    // the empty one is skipped and the repeated one is met as existing.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty() || partial == "." || partial == "..") continue;
        // Trying first and accepting EEXIST lets several threads or processes create the same path
        // at once. EEXIST also comes for a plain file, hence the is_dir check after it.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            throw FileError("create folder", partial, errno);
        if (!is_dir(partial)) throw FileError("create folder", partial, ENOTDIR);
    }
}

void RealFileBackend::remove_tree(const std::string& path) {
    // list returns the full set before anything is deleted, so the removals do not disturb a
    // folder being read. Children go first because rmdir takes only an empty folder.
    for (const DirEntry& e : list(path)) {
        const std::string child = path + (path.ends_with('/') ? "" : "/") + e.name;
        // list() follows links; a link to a folder is removed itself, never what it points to.
        struct stat st {};
        if (e.is_dir && ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            remove_tree(child);
        else
            remove_file(child);
    }
    if (::rmdir(path.c_str()) != 0) throw FileError("delete folder", path, errno);
}

void RealFileBackend::copy(const std::string& from, const std::string& to) {
    // Holds the whole file in memory, and carries over the bytes but not the permissions.
    const std::vector<uint8_t> bytes = read(from);
    write(to, bytes);
}

std::vector<DirEntry> RealFileBackend::list(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw FileError("list", dir, errno);
    std::vector<DirEntry> out;
    const std::string prefix = dir + (dir.ends_with('/') ? "" : "/");
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back({name, is_dir(prefix + name)});
    }
    ::closedir(d);
    return out;
}

uint64_t RealFileBackend::free_space(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw FileError("check the free space of", path, errno);
    // f_bavail counts blocks of f_frsize bytes; widening before the product keeps it in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t RealFileBackend::file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FileError("read the size of", path, errno);
    return static_cast<uint64_t>(st.st_size);
}

SyncCounts sync_counts() {
    return {g_file_syncs.load(), g_folder_syncs.load(),
            static_cast<double>(g_sync_ns.load()) / 1e9};
}

FileBackend& files() {
    std::lock_guard<std::mutex> lock(g_backend_mutex);
    return *backend_slot();
}

std::shared_ptr<FileBackend> files_backend() {
    std::lock_guard<std::mutex> lock(g_backend_mutex);
    // The caller gets a share of the ownership, so this backend outlives a later set_files.
    return backend_slot();
}

void set_files(std::shared_ptr<FileBackend> backend) {
    std::lock_guard<std::mutex> lock(g_backend_mutex);
    backend_slot() = backend ? std::move(backend) : std::make_shared<RealFileBackend>();
}

std::string unique_temp_path(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    // For "a.bin" in process 812 the first call gives "a.bin.tmp812_1". The process id separates
    // processes and the atomic counter separates threads.
    return target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

int temp_path_owner(const std::string& name) {
    // ".tmp" PID "_" COUNTER at the end of the name.
    const size_t at = name.rfind(".tmp");
    if (at == std::string::npos) return 0;
    const size_t bar = name.find('_', at);
    // Both numbers need at least one digit. In "a.bin.tmp812_1" at is 5 and bar is 12, so the
    // digits at 9 to 11 give 812.
    if (bar == std::string::npos || bar == at + 4 || bar + 1 == name.size()) return 0;
    long long pid = 0;
    for (size_t i = at + 4; i < bar; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > (1 << 30)) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    for (size_t i = bar + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    return static_cast<int>(pid);
}

bool process_running(int pid) {
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else. Ids of 0 and below are kept out because kill reads them as process
    // groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace dlaunch::engine
