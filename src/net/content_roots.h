#pragma once
// The content roots of a run in the order they are asked. A file moves on after two failures at
// its root (no answer, 404, 5xx, a wrong length or MD5); a root failing five times in a row,
// whichever files, is skipped for the rest of the run, so the files still at it move on without
// spending their own two failures there. Once a file has no root left, it stays at the last
// root not skipped (the last root when all are), where the paced retries go on as with one
// root. Thread-safe: downloads report from the transfer threads.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dlaunch {

// The ordered content roots of a run: the chosen one, then cdn_fallbacks. A file that failed
// twice at a root moves to the next; a root with 5 failures in a row is skipped for the run.
class ContentRoots {
  public:
    static constexpr int32_t kFailuresPerFile = 2;
    static constexpr int32_t kFailuresInARow = 5;

    // At least one root: an empty list is taken as one empty root (addresses as given).
    explicit ContentRoots(std::vector<std::string> roots);
    size_t root_for(const std::string& file) const;  // index of the root to ask now
    const std::string& root(size_t i) const;
    size_t size() const;
    void failed(const std::string& file);  // one failure at its current root
    // One failure of `file` at root i, where it was asked (its current root may have changed
    // since, when i was skipped meanwhile). A failure at a root before the file's own (the
    // fall-back of a file with no root left) counts for that root only.
    void failed_at(const std::string& file, size_t i);
    // The root an address was made of: the longest root it starts with.
    std::optional<size_t> root_of(std::string_view url) const;
    void succeeded(const std::string& file);  // resets that root's run of failures
    // The same at root i, where it was asked.
    void succeeded_at(const std::string& file, size_t i);
    bool skipped(size_t i) const;
    bool exhausted(const std::string& file) const;  // every root failed for this file
    // Files (any keys the caller counts, a manifest's too) that succeeded at root i.
    int32_t served(size_t i) const;
    // The root `file` succeeded at, when it has.
    std::optional<size_t> served_by(const std::string& file) const;
    // The roots split by ",", white space around each trimmed and empty ones left out.
    static std::vector<std::string> split(std::string_view list);

  private:
    struct FileState {
        size_t next = 0;       // the first root it has not failed twice at
        int32_t failures = 0;  // its failures there
        std::optional<size_t> served;
    };
    size_t root_for_locked(const std::string& file) const;
    bool exhausted_locked(size_t from) const;

    std::vector<std::string> roots_;
    mutable std::mutex mutex_;
    std::vector<int32_t> in_a_row_;
    std::vector<bool> skipped_;
    std::vector<int32_t> served_;
    std::unordered_map<std::string, FileState> files_;
};

}  // namespace dlaunch
