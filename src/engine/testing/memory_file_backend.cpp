/*
 * Keeps a whole file tree in one sorted map from normalised path to node. A member turns its path
 * into a key with key_of, looks the node up, raises a FileError where a disk would refuse, and
 * otherwise reads or changes nodes_ and used_, all under mutex_. The private helpers expect that
 * lock to be held already. The keys below a folder form one unbroken range of the map, so list,
 * rename and remove_tree work on iterator ranges. The root node exists from construction on and is
 * never erased; parent_error relies on it.
 */
#include "engine/testing/memory_file_backend.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace dlaunch::engine {

namespace {

// "/a/b" for "a//./c/../b/"; empty for an empty path, which names nothing. Paths are read
// lexically, from "/".
std::string key_of(const std::string& path) {
    // Without this check an empty path would become "/" and name the root.
    if (path.empty()) return {};
    std::string key = std::filesystem::path("/" + path).lexically_normal().string();
    // Normalising keeps a trailing slash, so "/a/b/" loses it here; the root stays "/".
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Takes a non-empty normalised key: "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string parent_of(const std::string& key) {
    const size_t slash = key.rfind('/');
    return slash == 0 ? "/" : key.substr(0, slash);
}

// The keys below a folder sort between these two: '0' follows '/'.
std::string below_first(const std::string& key) {
    return key == "/" ? "/" : key + "/";
}
// For "/a" the range runs from "/a/" up to "/a0": "/a/b" is inside, "/a.txt" sorts before it and
// "/ab" after it. For the root the range starts at "/" itself, so it also holds the root's own
// key.
std::string below_end(const std::string& key) {
    return key == "/" ? "0" : key + "0";
}

// A path written with a trailing "/" names a folder.
bool names_folder(const std::string& path) {
    return path.size() > 1 && path.back() == '/';
}

}  // namespace

MemoryFileBackend::MemoryFileBackend(uint64_t capacity) : capacity_(capacity) {
    nodes_["/"].dir = true;
}

void MemoryFileBackend::set_capacity(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    capacity_ = bytes;
}

uint64_t MemoryFileBackend::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

MemoryFileBackend::Node* MemoryFileBackend::find(const std::string& key) {
    if (key.empty()) return nullptr;
    const auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
}

// With "/a" a file and "/a/b" absent, the key "/a/b/c" climbs from "/a/b" to "/a" and gives
// ENOTDIR; with "/a" a folder it gives ENOENT, because the level found is not the direct parent.
int MemoryFileBackend::parent_error(const std::string& key) {
    if (key.empty()) return ENOENT;
    if (key == "/") return 0;
    // The nearest level that exists decides: a file there is in the way, else a level is missing.
    std::string up = parent_of(key);
    for (;;) {
        if (const Node* n = find(up)) {
            if (!n->dir) return ENOTDIR;
            return up == parent_of(key) ? 0 : ENOENT;
        }
        up = parent_of(up);
    }
}

int MemoryFileBackend::absent_error(const std::string& key) {
    const int err = parent_error(key);
    return err ? err : ENOENT;
}

bool MemoryFileBackend::is_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    const Node* n = find(key_of(path));
    return n && !n->dir && !names_folder(path);
}

bool MemoryFileBackend::is_dir(const std::string& path) {
    std::lock_guard lock(mutex_);
    const Node* n = find(key_of(path));
    return n && n->dir;
}

std::vector<uint8_t> MemoryFileBackend::read(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    const Node* n = find(key);
    if (!n) throw FileError("open", path, absent_error(key));
    if (n->dir) throw FileError("read", path, EISDIR);
    if (names_folder(path)) throw FileError("open", path, ENOTDIR);
    return n->bytes;
}

// Call with mutex_ held. The checks come before the first change, so a refused open leaves the
// tree as it was; running out of space, by contrast, leaves a changed file behind.
void MemoryFileBackend::write_locked(WriteKind kind, const std::string& path,
                                     std::span<const uint8_t> bytes) {
    const std::string key = key_of(path);
    if (const int err = parent_error(key)) throw FileError("open", path, err);
    Node* n = find(key);
    if ((n && n->dir) || (!n && names_folder(path))) throw FileError("open", path, EISDIR);
    if (n && names_folder(path)) throw FileError("open", path, ENOTDIR);
    if (n && kind == WriteKind::create_new) throw FileError("open", path, EEXIST);
    if (!n) n = &nodes_[key];
    // The old bytes are given back before room is worked out. With a capacity of 10 and one 8-byte
    // file, replacing it with 12 bytes stores 10 and throws ENOSPC, and the old content is gone.
    if (kind != WriteKind::append) {
        used_ -= n->bytes.size();
        n->bytes.clear();
    }
    // set_capacity may have gone below used_; the unsigned difference would then wrap, so room is
    // 0.
    const uint64_t room = capacity_ > used_ ? capacity_ - used_ : 0;
    const size_t fit = static_cast<size_t>(std::min<uint64_t>(bytes.size(), room));
    n->bytes.insert(n->bytes.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(fit));
    used_ += fit;
    if (fit < bytes.size()) throw FileError("write", path, ENOSPC);
}

void MemoryFileBackend::write(const std::string& path, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    write_locked(WriteKind::truncate, path, bytes);
}

void MemoryFileBackend::write_new(const std::string& path, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    write_locked(WriteKind::create_new, path, bytes);
}

void MemoryFileBackend::write_new_synced(const std::string& path, std::span<const uint8_t> bytes) {
    // write_new takes the lock; holding it here too would lock a non-recursive mutex twice.
    write_new(path, bytes);
}

void MemoryFileBackend::sync_dir(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    const Node* n = find(key);
    if (!n) throw FileError("open folder", path, absent_error(key));
    if (!n->dir) throw FileError("open folder", path, ENOTDIR);
}

void MemoryFileBackend::append(const std::string& path, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    write_locked(WriteKind::append, path, bytes);
}

void MemoryFileBackend::rename(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto fail = [&](int err) { throw FileError("rename '" + from + "' to", to, err); };
    const std::string src = key_of(from), dst = key_of(to);
    const Node* s = find(src);
    if (!s) fail(absent_error(src));
    if (const int err = parent_error(dst)) fail(err);
    if (src == dst) return;
    // Renaming "/a" to "/a/b" would put a folder inside itself; the slash added by below_first
    // keeps "/ab" allowed.
    if (src == "/" || dst.starts_with(below_first(src))) fail(EINVAL);
    const bool dir = s->dir;
    if (Node* d = find(dst)) {
        if (dst == "/") fail(EBUSY);
        if (d->dir && !dir) fail(EISDIR);
        if (!d->dir && dir) fail(ENOTDIR);
        // Equal bounds mean that no key lies below the target folder, so it is empty.
        if (d->dir && nodes_.lower_bound(below_first(dst)) != nodes_.lower_bound(below_end(dst)))
            fail(ENOTEMPTY);
        used_ -= d->bytes.size();
        nodes_.erase(dst);
    }
    // The node and, for a folder, everything below it move under the new name.
    std::vector<std::pair<std::string, Node>> moved;
    moved.emplace_back(dst, std::move(nodes_.at(src)));
    nodes_.erase(src);
    if (dir) {
        const auto first = nodes_.lower_bound(below_first(src));
        const auto end = nodes_.lower_bound(below_end(src));
        // Renaming "/a" to "/x" turns "/a/b/c" into "/x" + "/b/c". Keys in a map cannot be edited
        // in place, so nodes are moved out and put back; used_ stays as it is because the move
        // neither adds nor drops bytes.
        for (auto it = first; it != end; ++it)
            moved.emplace_back(dst + it->first.substr(src.size()), std::move(it->second));
        nodes_.erase(first, end);
    }
    for (auto& [key, node] : moved) nodes_[key] = std::move(node);
}

void MemoryFileBackend::remove_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    const Node* n = find(key);
    if (!n) throw FileError("delete", path, absent_error(key));
    if (n->dir) throw FileError("delete", path, EISDIR);
    if (names_folder(path)) throw FileError("delete", path, ENOTDIR);
    used_ -= n->bytes.size();
    nodes_.erase(key);
}

void MemoryFileBackend::create_dirs(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path.empty()) throw FileError("create folder", path, ENOENT);
    // Level by level, naming the level that failed as the caller wrote it.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        // For "/a/b" the levels are "/a" and "/a/b"; at the last one slash is npos and substr
        // takes the whole path. Levels made before a failing one stay.
        const std::string level = path.substr(0, slash);
        const std::string key = key_of(level);
        if (const Node* n = find(key)) {
            if (!n->dir) throw FileError("create folder", level, ENOTDIR);
        } else {
            nodes_[key].dir = true;
        }
        if (slash == std::string::npos) break;
    }
}

void MemoryFileBackend::remove_tree(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    const Node* n = find(key);
    if (!n) throw FileError("list", path, absent_error(key));
    if (!n->dir) throw FileError("list", path, ENOTDIR);
    // Refusing the root keeps parent_error's upward walk certain to end.
    if (key == "/") throw FileError("delete folder", path, EBUSY);
    const auto first = nodes_.lower_bound(below_first(key));
    const auto end = nodes_.lower_bound(below_end(key));
    for (auto it = first; it != end; ++it) used_ -= it->second.bytes.size();
    nodes_.erase(first, end);
    // The range starts at key + "/", so the folder's own node needs its own erase.
    nodes_.erase(key);
}

void MemoryFileBackend::copy(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(from);
    const Node* n = find(key);
    if (!n) throw FileError("open", from, absent_error(key));
    if (n->dir) throw FileError("read", from, EISDIR);
    // A copy onto itself keeps its bytes.
    const std::vector<uint8_t> bytes = n->bytes;
    // Calls write_locked and not write, because the mutex is already held.
    write_locked(WriteKind::truncate, to, bytes);
}

std::vector<DirEntry> MemoryFileBackend::list(const std::string& dir) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(dir);
    const Node* n = find(key);
    if (!n) throw FileError("list", dir, absent_error(key));
    if (!n->dir) throw FileError("list", dir, ENOTDIR);
    std::vector<DirEntry> out;
    const std::string prefix = below_first(key);
    const auto end = nodes_.lower_bound(below_end(key));
    for (auto it = nodes_.lower_bound(prefix); it != end; ++it) {
        if (it->first == "/") continue;
        const std::string name = it->first.substr(prefix.size());
        // Listing "/a" keeps "b" from "/a/b" and drops "b/c" from "/a/b/c", which lies deeper.
        if (name.find('/') == std::string::npos) out.push_back({name, it->second.dir});
    }
    return out;
}

uint64_t MemoryFileBackend::free_space(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    // The figure is the same for every path, but the path must exist.
    if (!find(key)) throw FileError("check the free space of", path, absent_error(key));
    return capacity_ > used_ ? capacity_ - used_ : 0;
}

uint64_t MemoryFileBackend::file_size(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::string key = key_of(path);
    const Node* n = find(key);
    if (!n) throw FileError("read the size of", path, absent_error(key));
    // A folder gives 0, as its bytes stay empty.
    return n->bytes.size();
}

}  // namespace dlaunch::engine
