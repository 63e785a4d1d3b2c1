#pragma once
// A file backend held in memory, for tests that exercise logic rather than the disk: nothing
// touches the file system, and a test starts from an empty tree (only "/" exists) that it makes
// with create_dirs. Paths are taken lexically: "//" and "." are dropped, ".." goes up one level,
// and a relative path is read from "/". There are no links. Failures are the FileErrors the real
// backend throws, with the same operations and errno texts (a write into a missing folder is
// "Failed to open '<path>': No such file or directory", and so on); folders list in name order.
//
// The disk holds `capacity` bytes of file contents (folders are free); a write that does not
// fit writes the part that fits and fails with ENOSPC, as a full disk does. free_space is what
// is left.
//
// Every member is safe to call from any thread; each call is atomic, so a rename replaces its
// target at once and a reader sees the old file or the new one, never a mix.
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "engine/files.h"

namespace dlaunch::engine {

class MemoryFileBackend : public FileBackend {
  public:
    explicit MemoryFileBackend(uint64_t capacity = std::numeric_limits<uint64_t>::max() / 2);

    void set_capacity(uint64_t bytes);
    // The bytes of every file together.
    uint64_t used() const;

    bool is_file(const std::string& path) override;
    bool is_dir(const std::string& path) override;
    std::vector<uint8_t> read(const std::string& path) override;
    void write(const std::string& path, std::span<const uint8_t> bytes) override;
    void write_new(const std::string& path, std::span<const uint8_t> bytes) override;
    // As write_new: nothing in memory waits for a device.
    void write_new_synced(const std::string& path, std::span<const uint8_t> bytes) override;
    // Only checks that the folder is there.
    void sync_dir(const std::string& path) override;
    void append(const std::string& path, std::span<const uint8_t> bytes) override;
    // Files and folders (with everything in them) alike; a folder replaces only an empty folder.
    void rename(const std::string& from, const std::string& to) override;
    void remove_file(const std::string& path) override;
    void create_dirs(const std::string& path) override;
    void remove_tree(const std::string& path) override;
    void copy(const std::string& from, const std::string& to) override;
    std::vector<DirEntry> list(const std::string& dir) override;
    uint64_t free_space(const std::string& path) override;
    uint64_t file_size(const std::string& path) override;

  private:
    struct Node {
        bool dir = false;
        std::vector<uint8_t> bytes;
    };
    enum class WriteKind { truncate, create_new, append };

    // Under mutex_. The node at a normalised path, or null.
    Node* find(const std::string& key);
    // 0 when the folder holding `key` exists, else the errno: ENOENT or ENOTDIR.
    int parent_error(const std::string& key);
    // Why `key` is not there: ENOENT, or ENOTDIR when a file stands in its way.
    int absent_error(const std::string& key);
    void write_locked(WriteKind kind, const std::string& path, std::span<const uint8_t> bytes);

    mutable std::mutex mutex_;
    // By normalised path: "/" and "/a/b". A folder's entries follow it in the map's order.
    std::map<std::string, Node> nodes_;
    uint64_t capacity_;
    uint64_t used_ = 0;
};

}  // namespace dlaunch::engine
