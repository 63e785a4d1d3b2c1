#pragma once
// The file layer: every file-system call of the system goes through the installed backend, so
// tests can swap in one that fails on cue. Backends are safe to call from worker threads.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/export.h"

namespace dlaunch::engine {

// A failed file operation; the message names the operation and the path,
// e.g. "Failed to write 'a/b.bin': No space left on device".
class DLAUNCH_EXPORT FileError : public std::runtime_error {
  public:
    FileError(const std::string& op, const std::string& path, int err);
    FileError(const std::string& op, const std::string& path, const std::string& reason);
    int code() const { return code_; }

  private:
    int code_ = 0;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;
};

class DLAUNCH_EXPORT FileBackend {
  public:
    virtual ~FileBackend() = default;
    virtual bool is_file(const std::string& path) = 0;
    virtual bool is_dir(const std::string& path) = 0;
    virtual std::vector<uint8_t> read(const std::string& path) = 0;
    // Creates or truncates, then writes all bytes.
    virtual void write(const std::string& path, std::span<const uint8_t> bytes) = 0;
    // Writes into a file that must not exist yet (exclusive create).
    virtual void write_new(const std::string& path, std::span<const uint8_t> bytes) = 0;
    // As write_new, returning once the bytes are on the storage device (fsync): for a file about
    // to be renamed into place, which a power loss must not leave short under its final name.
    // A failed sync fails the call, with the file left as far as it was written.
    virtual void write_new_synced(const std::string& path, std::span<const uint8_t> bytes) = 0;
    // Makes the names created, renamed or removed in the folder `path` survive a power loss.
    virtual void sync_dir(const std::string& path) = 0;
    // Appends, creating the file when missing (not its folder).
    virtual void append(const std::string& path, std::span<const uint8_t> bytes) = 0;
    // Renames, replacing an existing file at `to`.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    virtual void remove_file(const std::string& path) = 0;
    // Creates the folder and every missing level above it.
    virtual void create_dirs(const std::string& path) = 0;
    // Deletes a folder with everything in it.
    virtual void remove_tree(const std::string& path) = 0;
    // Copies a file, replacing an existing file at `to`.
    virtual void copy(const std::string& from, const std::string& to) = 0;
    // The entries directly inside a folder (not "." or ".."), in the platform's order.
    virtual std::vector<DirEntry> list(const std::string& dir) = 0;
    // The bytes an unprivileged writer may still add to the file system holding `path` (an
    // existing file or folder).
    virtual uint64_t free_space(const std::string& path) = 0;
    // The length of a file in bytes.
    virtual uint64_t file_size(const std::string& path) = 0;
};

// The real file system (POSIX).
class DLAUNCH_EXPORT RealFileBackend : public FileBackend {
  public:
    bool is_file(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    std::vector<uint8_t> read(const std::string& path) override;
    void write(const std::string& path, std::span<const uint8_t> bytes) override;
    void write_new(const std::string& path, std::span<const uint8_t> bytes) override;
    void write_new_synced(const std::string& path, std::span<const uint8_t> bytes) override;
    void sync_dir(const std::string& path) override;
    void append(const std::string& path, std::span<const uint8_t> bytes) override;
    void rename(const std::string& from, const std::string& to) override;
    void remove_file(const std::string& path) override;
    void create_dirs(const std::string& path) override;
    void remove_tree(const std::string& path) override;
    void copy(const std::string& from, const std::string& to) override;
    std::vector<DirEntry> list(const std::string& dir) override;
    uint64_t free_space(const std::string& path) override;
    uint64_t file_size(const std::string& path) override;
};

// The syncs the real backend has made in this process, and the time they took (summed over
// threads): what durability costs, for the host's report and the benchmarks.
struct SyncCounts {
    uint64_t files = 0;
    uint64_t folders = 0;
    double seconds = 0;
};
DLAUNCH_EXPORT SyncCounts sync_counts();

// The installed backend; the real one until set_files replaces it (null restores it).
DLAUNCH_EXPORT FileBackend& files();
DLAUNCH_EXPORT std::shared_ptr<FileBackend> files_backend();
DLAUNCH_EXPORT void set_files(std::shared_ptr<FileBackend> backend);

// A name beside `target`, in the same folder, unique to this call across threads and
// processes: for writing a file in full before renaming it into place.
DLAUNCH_EXPORT std::string unique_temp_path(const std::string& target);
// The process id in a name unique_temp_path made, or 0 when `name` is not one.
DLAUNCH_EXPORT int temp_path_owner(const std::string& name);
// Whether a process of that id runs now (on this machine).
DLAUNCH_EXPORT bool process_running(int pid);

}  // namespace dlaunch::engine
