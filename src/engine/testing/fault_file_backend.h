#pragma once
// A file backend for tests that fails on cue: a failed write, a full disk, a failed rename, a
// failed sync, a file that cannot be deleted. It forwards every call to the wrapped backend; the
// switches only decide whether a write, a rename, a sync or a removal of a file (remove_file)
// fails first. "Write" covers write, write_new, write_new_synced, append and the write side of
// copy. It records the calls that change or sync the files, so a test can see their order and the
// threads they ran on. Every member is safe to call from any thread, also while other threads use
// the backend.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/files.h"

namespace dlaunch::engine {

class FaultFileBackend : public FileBackend {
  public:
    // `inner` does the real work; null means the real file system.
    explicit FaultFileBackend(std::shared_ptr<FileBackend> inner = nullptr);

    // The next write fails before it touches the file; later ones go through.
    void fail_next_write(int err = EIO);
    // Every write fails before it touches the file, until switched off.
    void fail_writes(bool on, int err = EIO);
    // A full disk: from now on writes may add `bytes` in total. A write that does not fit
    // writes the part that still fits (so a half file exists), then fails with ENOSPC.
    // Freed space is not counted back. std::nullopt removes the limit.
    void set_space(std::optional<uint64_t> bytes);
    // What the budget still allows; std::nullopt without a limit.
    std::optional<uint64_t> space_left() const;
    // The next rename fails and leaves both names as they were; later ones go through.
    void fail_next_rename(int err = EIO);
    void fail_renames(bool on, int err = EIO);
    // Every remove_file fails and leaves the file, until switched off (an immutable file).
    void fail_removes(bool on, int err = EPERM);
    // The next sync fails: the sync of write_new_synced after its bytes are written (the file is
    // left unsynced), or a sync_dir; later ones go through.
    void fail_next_sync(int err = EIO);
    // Every switch off, no space limit (the record of calls stays).
    void reset();

    // A call that changes or syncs the files, failed ones included, as it was asked.
    struct Call {
        // The member's name: "write", "write_new", "write_new_synced", "sync_dir", "append",
        // "rename", "remove_file", "create_dirs", "remove_tree" or "copy".
        std::string op;
        std::string path;  // the source of a rename or copy
        std::string to;    // the target of a rename or copy
        std::thread::id thread;
    };
    std::vector<Call> calls() const;
    void clear_calls();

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
    // The inner backend's figure, or what the budget of set_space still allows when that is
    // less, or set_free_space's figure when set.
    uint64_t free_space(const std::string& path) override;
    // Reports `bytes` of free space whatever is written; std::nullopt goes back to the above.
    void set_free_space(std::optional<uint64_t> bytes);
    uint64_t file_size(const std::string& path) override;

  private:
    enum class WriteKind { truncate, create_new, create_synced, append };

    struct Switch {
        bool next = false;
        bool always = false;
        int err = EIO;
        // The error to fail with now, or 0; consumes a one-shot failure.
        int take();
    };

    // Fails on a write switch, then writes within the budget.
    void faulty_write(WriteKind kind, const std::string& path, std::span<const uint8_t> bytes);
    void budgeted_write(WriteKind kind, const std::string& path, std::span<const uint8_t> bytes);
    void record(const char* op, const std::string& path, const std::string& to = {});

    std::shared_ptr<FileBackend> inner_;
    mutable std::mutex mutex_;
    Switch write_fault_;
    Switch rename_fault_;
    Switch remove_fault_;
    Switch sync_fault_;
    std::vector<Call> calls_;
    std::optional<uint64_t> space_;
    std::optional<uint64_t> free_;
};

}  // namespace dlaunch::engine
