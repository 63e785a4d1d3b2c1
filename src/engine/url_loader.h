#pragma once
// The legacy URL loader: reads one whole resource by its location, asynchronously, and is polled
// from the main thread (done?, progress, bytes, error text). Locations:
//   file://PATH, or a PATH without a scheme   a file, through engine::files()
//   http://... and https://...                 a GET through engine::http()
//   jar:file://PACKAGE!/MEMBER                 a member of a zip package (an application package)
// Locations are taken literally (no percent-decoding), as the platform forms them.
// File and package reads run on a worker pool and their result is handed to the main queue, so
// a loader never finishes inside the call that made it; an HTTP request is polled. A missing or
// unreadable resource ends with zero bytes and an error text naming the location.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/export.h"
#include "engine/worker_pool.h"

namespace dlaunch::engine {

class HttpRequest;

// The largest package member read_package_member reads unless told otherwise.
inline constexpr uint64_t package_member_limit = uint64_t{1} << 30;

// Reads the member `member` of the zip file `package` whole. Throws FileError naming `location`
// for a package that cannot be opened, a refused or missing member, damaged data, a recorded
// size over `limit`, data that is not of the recorded size (refused as soon as it passes it, so
// a member that lies about its size costs no more than it claims, and no more is reserved than
// its compressed bytes can fill), and a member that does not fit in memory. Any thread.
std::vector<uint8_t> read_package_member(const std::string& package, const std::string& member,
                                         const std::string& location,
                                         uint64_t limit = package_member_limit);

// Reads a file or package location (not http) whole, on the calling thread: nullopt when the
// file or the package member does not exist. Throws FileError naming `location` for a location
// that is refused or exists but cannot be read. Any thread.
DLAUNCH_EXPORT std::optional<std::vector<uint8_t>> read_local(const std::string& location);

class DLAUNCH_EXPORT UrlLoader {
  public:
    // Starts at once. `pool` runs the file and package reads; it may be shut down or replaced
    // while this loader lives (its queued reads still finish). Main thread only, like every
    // member.
    explicit UrlLoader(std::string url, WorkerPool& pool = WorkerPool::shared());
    // Aborts a running HTTP request; a file read still finishes on its worker and is dropped.
    ~UrlLoader();
    UrlLoader(const UrlLoader&) = delete;
    UrlLoader& operator=(const UrlLoader&) = delete;

    const std::string& url() const { return url_; }
    bool is_done() const;
    // 0..1; 1 once done. File and package reads report 0 until they are done.
    float progress() const;
    // Empty until done, and when the resource is missing or unreadable.
    const std::vector<uint8_t>& bytes() const;
    // Moves the bytes out; bytes() is empty afterwards.
    std::vector<uint8_t> take_bytes();
    // Empty while running and on success.
    const std::string& error() const;
    // Releases the request and the bytes; the loader then reads as done, without bytes.
    void dispose();

  private:
    struct Outcome {
        bool done = false;
        std::vector<uint8_t> bytes;
        std::string error;
    };

    // Takes an HTTP request's result once it is done.
    void poll() const;

    std::string url_;
    std::shared_ptr<Outcome> outcome_;
    mutable std::unique_ptr<HttpRequest> request_;
};

}  // namespace dlaunch::engine
