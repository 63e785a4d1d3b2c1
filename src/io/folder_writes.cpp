#include "io/folder_writes.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "engine/files.h"
#include "engine/main_queue.h"
#include "engine/worker_pool.h"
#include "io/ufile.h"
#include "util/eutil.h"

namespace dlaunch {

namespace {

struct Write {
    std::string path;
    BytesRef bytes;
    FolderWrites::Done done;
};

// The files waiting for each folder whose job is queued or running; a folder is here exactly
// while it has a job. Jobs may outlive main(), so this is never destroyed.
struct State {
    std::mutex mutex;
    std::map<std::string, std::deque<Write>> folders;
};
State& state() {
    static State* s = new State;
    return *s;
}

// The write's end, told on the main thread; the bytes go with it, so the worker never lets go of
// the last holder. They are let go of before `done` runs: a holder told there may then find it
// holds them alone (a decode that unscrambles them in place).
void post_done(Write& w, std::exception_ptr failure) {
    engine::MainQueue::shared().post(
        [done = std::move(w.done), bytes = std::move(w.bytes), failure]() mutable {
            bytes.reset();
            if (done) done(failure);
        });
}

// The job of a folder: writes what waits for it until nothing does, then syncs it once.
void run(const std::string& folder) {
    State& s = state();
    bool renamed = false;
    for (;;) {
        Write w;
        {
            std::lock_guard lock(s.mutex);
            const auto it = s.folders.find(folder);
            if (it->second.empty()) {
                s.folders.erase(it);
                break;
            }
            w = std::move(it->second.front());
            it->second.pop_front();
        }
        std::exception_ptr failure;
        try {
            if (!w.bytes) throw engine::FileError("write", w.path, "no bytes to write");
            Ufile::dir_path(w.path);
            Ufile::write_atomic(w.path, *w.bytes, Ufile::FolderSync::by_caller);
            renamed = true;
        } catch (...) {
            failure = std::current_exception();
        }
        post_done(w, failure);
    }
    if (!renamed) return;
    try {
        engine::files().sync_dir(folder);
    } catch (...) {
        // The files are whole under their names; only their names may not survive a power loss.
        engine::MainQueue::shared().post([folder, failure = std::current_exception()] {
            Eutil::log2fileErr("[cache] folder not synced:", folder, failure);
        });
    }
}

}  // namespace

void FolderWrites::write(const std::string& path, const BytesRef& bytes, Done done) {
    State& s = state();
    const std::string folder = Ufile::folder_of(path);
    bool start = false;
    {
        std::lock_guard lock(s.mutex);
        auto [it, fresh] = s.folders.try_emplace(folder);
        it->second.push_back({path, bytes, std::move(done)});
        start = fresh;
    }
    if (!start) return;
    try {
        engine::WorkerPool::shared().submit([folder] { run(folder); });
    } catch (...) {
        // Refused (shut down): nothing will write what waits for this folder.
        std::deque<Write> left;
        {
            std::lock_guard lock(s.mutex);
            const auto it = s.folders.find(folder);
            left = std::move(it->second);
            s.folders.erase(it);
        }
        for (Write& w : left) post_done(w, std::current_exception());
    }
}

}  // namespace dlaunch
