#pragma once
// Whole files written into place on the worker pool (engine::WorkerPool::shared()), durably and
// off the main thread: each through Ufile::write_atomic's synced temporary file and rename, and
// each folder synced once for the files that land in it together. A folder has at most one job
// at a time; the files handed over for it while that job runs join it, and the job syncs the
// folder once after the last of them. With zero workers a file is written inside the call and is
// its own batch.
#include <exception>
#include <functional>
#include <string>

#include "util/bytes.h"

namespace dlaunch {

class FolderWrites {
  public:
    // Told on the main thread once the file is in place under its name (its folder's sync may
    // still follow), or with the failure, the final name then holding the old file or none.
    using Done = std::function<void(std::exception_ptr failure)>;

    // Main thread. Writes `bytes` to `path`, creating missing folders. The worker reads the bytes
    // without a copy: the caller must not change them before `done`; the write holds them until
    // then and lets go of them on the main thread just before `done` runs. A failed folder sync is
    // logged, naming the folder. Null bytes are a failed write; a pool that refuses the job (shut
    // down) fails the write too.
    static void write(const std::string& path, const BytesRef& bytes, Done done);
};

}  // namespace dlaunch
