/*
 * Decides which content root each file is asked from, out of the failures and successes reported
 * for it. root_for picks the index, the caller reports back through failed_at or succeeded_at, and
 * those reports steer the next root_for. Progress per file lives in files_, while the failure runs
 * and skip marks per root are shared by all files. One mutex guards both; roots_ does not change
 * after construction and is read without it.
 */
#include "net/content_roots.h"

namespace dlaunch {

ContentRoots::ContentRoots(std::vector<std::string> roots) : roots_(std::move(roots)) {
    // With at least one root, the size() - 1 in root_for_locked cannot wrap and there is an index
    // to return.
    if (roots_.empty()) roots_.emplace_back();
    in_a_row_.assign(roots_.size(), 0);
    skipped_.assign(roots_.size(), false);
    served_.assign(roots_.size(), 0);
}

const std::string& ContentRoots::root(size_t i) const {
    return roots_.at(i);
}

size_t ContentRoots::size() const {
    return roots_.size();
}

bool ContentRoots::exhausted_locked(size_t from) const {
    for (size_t i = from; i < roots_.size(); ++i)
        if (!skipped_[i]) return false;
    return true;
}

size_t ContentRoots::root_for_locked(const std::string& file) const {
    const auto it = files_.find(file);
    const size_t from = it == files_.end() ? 0 : it->second.next;
    for (size_t i = from; i < roots_.size(); ++i)
        if (!skipped_[i]) return i;
    // The forward search found nothing, so the nearest usable root from the end is taken. With
    // three roots, next = 2 and root 2 skipped, this gives root 1, or root 0 when 1 is skipped
    // too.
    for (size_t i = roots_.size(); i-- > 0;)
        if (!skipped_[i]) return i;
    return roots_.size() - 1;
}

size_t ContentRoots::root_for(const std::string& file) const {
    std::lock_guard lock(mutex_);
    return root_for_locked(file);
}

void ContentRoots::failed(const std::string& file) {
    // root_for has released the mutex before failed_at locks it; a std::mutex must not be locked
    // twice by one thread.
    failed_at(file, root_for(file));
}

std::optional<size_t> ContentRoots::root_of(std::string_view url) const {
    std::optional<size_t> best;
    // An empty root is a prefix of any address, but it loses to each longer root that matches.
    for (size_t i = 0; i < roots_.size(); ++i)
        if (url.starts_with(roots_[i]) && (!best || roots_[i].size() > roots_[*best].size()))
            best = i;
    return best;
}

void ContentRoots::failed_at(const std::string& file, size_t r) {
    std::lock_guard lock(mutex_);
    if (r >= roots_.size()) return;
    if (++in_a_row_[r] >= kFailuresInARow) skipped_[r] = true;
    FileState& f = files_[file];
    // A file that came back to an earlier root (all later ones skipped) counts from there.
    if (f.next <= r) {
        // The file got past roots that were skipped meanwhile, so its old count belongs to an
        // earlier root. With next = 0 and one failure, a failure at root 1 gives next = 1 and a
        // count of 1, not 2.
        if (f.next < r) {
            f.next = r;
            f.failures = 0;
        }
        if (++f.failures >= kFailuresPerFile) {
            // After the last root this equals roots_.size(), which exhausted_locked reads as
            // nothing left.
            f.next = r + 1;
            f.failures = 0;
        }
    }
}

void ContentRoots::succeeded(const std::string& file) {
    succeeded_at(file, root_for(file));
}

void ContentRoots::succeeded_at(const std::string& file, size_t r) {
    std::lock_guard lock(mutex_);
    if (r >= roots_.size()) return;
    // Only the run of failures is cleared; a root already skipped stays skipped.
    in_a_row_[r] = 0;
    FileState& f = files_[file];
    // Each file counts at one root at most: a repeated success changes nothing, and a success
    // elsewhere moves the count there.
    if (f.served != r) {
        if (f.served) --served_[*f.served];
        ++served_[r];
        f.served = r;
    }
}

std::optional<size_t> ContentRoots::served_by(const std::string& file) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(file);
    return it == files_.end() ? std::nullopt : it->second.served;
}

bool ContentRoots::skipped(size_t i) const {
    std::lock_guard lock(mutex_);
    return skipped_.at(i);
}

bool ContentRoots::exhausted(const std::string& file) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(file);
    return exhausted_locked(it == files_.end() ? 0 : it->second.next);
}

int32_t ContentRoots::served(size_t i) const {
    std::lock_guard lock(mutex_);
    return served_.at(i);
}

std::vector<std::string> ContentRoots::split(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // "a, ,b" yields "a" and "b", since the middle item is empty once trimmed.
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace dlaunch
