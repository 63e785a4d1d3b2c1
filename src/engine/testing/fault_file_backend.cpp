/*
 * Puts scripted failures in front of another file backend. A call that changes or syncs files is
 * recorded, checked under mutex_ against the switch for its kind if there is one, then forwarded
 * to inner_ with the mutex released. The write members share faulty_write, which checks the
 * switch, and budgeted_write, which spends the space budget; copy joins that path only while a
 * budget is set. The mutex is not recursive, so record and space_left, which lock it themselves,
 * must be called without it.
 */
#include "engine/testing/fault_file_backend.h"

#include <algorithm>

namespace dlaunch::engine {

// Call with mutex_ held, since it changes the switch. The one-shot flag is spent first: with both
// flags set, the first call clears next and later calls still fail through always. Both flags
// share one err, so the number set last applies to both, and an err of 0 reads as no failure.
int FaultFileBackend::Switch::take() {
    if (next) {
        next = false;
        return err;
    }
    return always ? err : 0;
}

FaultFileBackend::FaultFileBackend(std::shared_ptr<FileBackend> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<RealFileBackend>()) {}

void FaultFileBackend::fail_next_write(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_fault_.next = true;
    write_fault_.err = err;
}

void FaultFileBackend::fail_writes(bool on, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_fault_.always = on;
    write_fault_.err = err;
}

// Replaces what is left instead of adding to it: after set_space(100) and a 30-byte write 70
// remain, and a second set_space(100) makes it 100 again.
void FaultFileBackend::set_space(std::optional<uint64_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    space_ = bytes;
}

std::optional<uint64_t> FaultFileBackend::space_left() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return space_;
}

void FaultFileBackend::fail_next_rename(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    rename_fault_.next = true;
    rename_fault_.err = err;
}

void FaultFileBackend::fail_renames(bool on, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    rename_fault_.always = on;
    rename_fault_.err = err;
}

void FaultFileBackend::fail_removes(bool on, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    remove_fault_.always = on;
    remove_fault_.err = err;
}

void FaultFileBackend::fail_next_sync(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    sync_fault_.next = true;
    sync_fault_.err = err;
}

std::vector<FaultFileBackend::Call> FaultFileBackend::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void FaultFileBackend::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Callers run this before their fault check, which is how failed calls get into the list. The lock
// is dropped in between, so with several threads the order in calls_ need not be the order in
// which one-shot faults are used up.
void FaultFileBackend::record(const char* op, const std::string& path, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({op, path, to, std::this_thread::get_id()});
}

void FaultFileBackend::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    write_fault_ = {};
    rename_fault_ = {};
    remove_fault_ = {};
    sync_fault_ = {};
    space_.reset();
    free_.reset();
}

bool FaultFileBackend::is_file(const std::string& path) {
    return inner_->is_file(path);
}

bool FaultFileBackend::is_dir(const std::string& path) {
    return inner_->is_dir(path);
}

std::vector<uint8_t> FaultFileBackend::read(const std::string& path) {
    return inner_->read(path);
}

void FaultFileBackend::write(const std::string& path, std::span<const uint8_t> bytes) {
    record("write", path);
    faulty_write(WriteKind::truncate, path, bytes);
}

void FaultFileBackend::write_new(const std::string& path, std::span<const uint8_t> bytes) {
    record("write_new", path);
    faulty_write(WriteKind::create_new, path, bytes);
}

void FaultFileBackend::write_new_synced(const std::string& path, std::span<const uint8_t> bytes) {
    record("write_new_synced", path);
    faulty_write(WriteKind::create_synced, path, bytes);
}

void FaultFileBackend::sync_dir(const std::string& path) {
    record("sync_dir", path);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int err = sync_fault_.take()) throw FileError("sync folder", path, err);
    }
    inner_->sync_dir(path);
}

void FaultFileBackend::append(const std::string& path, std::span<const uint8_t> bytes) {
    record("append", path);
    faulty_write(WriteKind::append, path, bytes);
}

void FaultFileBackend::rename(const std::string& from, const std::string& to) {
    record("rename", from, to);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int err = rename_fault_.take())
            throw FileError("rename '" + from + "' to", to, err);
    }
    inner_->rename(from, to);
}

void FaultFileBackend::remove_file(const std::string& path) {
    record("remove_file", path);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int err = remove_fault_.take()) throw FileError("delete", path, err);
    }
    inner_->remove_file(path);
}

void FaultFileBackend::create_dirs(const std::string& path) {
    record("create_dirs", path);
    inner_->create_dirs(path);
}

// No switch is checked here: fail_removes affects remove_file alone, and a tree is still removed
// while it is on.
void FaultFileBackend::remove_tree(const std::string& path) {
    record("remove_tree", path);
    inner_->remove_tree(path);
}

void FaultFileBackend::copy(const std::string& from, const std::string& to) {
    record("copy", from, to);
    bool limited = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken before the source is read, so a switched-on write fault wins over a missing
        // source. Further down budgeted_write is called directly, because faulty_write would take
        // the switch a second time.
        if (const int err = write_fault_.take()) throw FileError("write", to, err);
        limited = space_.has_value();
    }
    if (!limited) {
        inner_->copy(from, to);
        return;
    }
    // With a budget the copy is a read and a write, so the write side can stop halfway.
    const std::vector<uint8_t> bytes = inner_->read(from);
    budgeted_write(WriteKind::truncate, to, bytes);
}

std::vector<DirEntry> FaultFileBackend::list(const std::string& dir) {
    return inner_->list(dir);
}

uint64_t FaultFileBackend::free_space(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_) return *free_;
    }
    const uint64_t real = inner_->free_space(path);
    // space_left locks mutex_ itself, hence the closed scope above. With 500 bytes really free and
    // a budget of 200 the result is 200; with a budget of 800 it is 500.
    const std::optional<uint64_t> budget = space_left();
    return budget ? std::min(real, *budget) : real;
}

uint64_t FaultFileBackend::file_size(const std::string& path) {
    return inner_->file_size(path);
}

void FaultFileBackend::set_free_space(std::optional<uint64_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = bytes;
}

void FaultFileBackend::faulty_write(WriteKind kind, const std::string& path,
                                    std::span<const uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Thrown before the budget is touched, so a switched failure costs no space.
        if (const int err = write_fault_.take()) throw FileError("write", path, err);
    }
    budgeted_write(kind, path, bytes);
}

void FaultFileBackend::budgeted_write(WriteKind kind, const std::string& path,
                                      std::span<const uint8_t> bytes) {
    // The share of the budget is taken under the lock, so concurrent writers never add up to
    // more than the budget; the write itself runs outside it.
    size_t fit = bytes.size();
    bool limited = false;
    int sync_err = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (space_) {
            limited = true;
            // With 10 bytes left, a 16-byte write gets fit = 10 and leaves 0. The minimum never
            // exceeds bytes.size(), so the cast back to size_t loses nothing.
            fit = static_cast<size_t>(std::min<uint64_t>(fit, *space_));
            *space_ -= fit;
        }
        // A write that runs out of space fails before its sync would.
        if (kind == WriteKind::create_synced && fit == bytes.size()) sync_err = sync_fault_.take();
    }
    // With fit at 0 the inner call is still made with an empty span, so the file can be created or
    // truncated before ENOSPC is thrown.
    const std::span<const uint8_t> part = bytes.first(fit);
    try {
        switch (kind) {
            case WriteKind::truncate:
                inner_->write(path, part);
                break;
            case WriteKind::create_new:
                inner_->write_new(path, part);
                break;
            case WriteKind::create_synced:
                // A sync that will fail leaves the bytes written but not synced.
                if (sync_err)
                    inner_->write_new(path, part);
                else
                    inner_->write_new_synced(path, part);
                break;
            case WriteKind::append:
                inner_->append(path, part);
                break;
        }
    } catch (...) {
        // Nothing was added, so the share goes back, and a sync failure is still to come.
        std::lock_guard<std::mutex> lock(mutex_);
        // space_ is looked at again because set_space or reset may have lifted the limit while the
        // write ran unlocked.
        if (limited && space_) *space_ += fit;
        // Arms next again with the same number; always is false since no setter turns it on for
        // syncs.
        if (sync_err) sync_fault_ = {true, false, sync_err};
        throw;
    }
    // Reached once the part that fits is in the inner backend. At most one of these two throws can
    // apply, as sync_err is only taken when everything fits.
    if (fit < bytes.size()) throw FileError("write", path, ENOSPC);
    if (sync_err) throw FileError("sync", path, sync_err);
}

}  // namespace dlaunch::engine
