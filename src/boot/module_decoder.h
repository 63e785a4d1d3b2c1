#pragma once
// ModuleDecoder: the loader's decode pipeline. It turns the encoded containers of manifest
// entries (the gzip stream scrambled by the key pair, Eutil::byte_encode) into memory files that
// the runtimes load as modules (engine::ModuleImage). Each decode starts on the worker pool the
// moment its entry's bytes are handed over, through decoding memory kept per worker lane and
// reused from file to file; the owner waits for them all at one point and takes the images on
// the main thread, in the order it loads them. The owner looks once a frame whether they are all
// done (ready), so no frame waits for a worker.
//
// The hand-over of a container is decided on the main thread, when start() takes the bytes out
// of their entry: every holder of a container lets go of it on that thread (the copy queue's
// worker only borrows it), so when the entry held the last reference nothing else can read the
// bytes any more and the job unscrambles them in place; when another holder shares them (a
// packaged copy still being written to the cache) the job decodes from them untouched. The job
// holds the container and frees it once decompressed, before the memory file is filled, so a
// module's container, content and memory file are never all held at once. Decoding memory is
// reused from file to file up to a few MiB; a larger buffer goes after its file.
//
// start, wait, ready, find, forget and the destructor: main thread only. The static decodes: any
// thread, one call at a time per Scratch.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/job_batch.h"
#include "engine/module_image.h"
#include "io/ufile_item.h"
#include "util/bytes.h"
#include "util/cdes.h"

namespace dlaunch {

class ModuleDecoder {
  public:
    // Memory that a decode reuses from one call to the next; one call at a time.
    struct Scratch {
        Bytes stream;
        Bytes content;
    };

    // Eutil::byte_decode of container b into a memory file named `label`, for loading as a
    // module; fails as byte_decode does (CodecError, std::out_of_range for an empty key). For
    // worker threads, given a pair of their own (cd, else the global pair): it writes no record,
    // and the time decompressing took (by the real clock) goes to decompress_ms, for
    // Eutil::decompress_record on the main thread. b is left as it was.
    static engine::ModuleImage decode(std::span<const uint8_t> b, const char* label,
                                      Scratch& scratch, int64_t& decompress_ms,
                                      const Cdes* cd = nullptr);
    // The same for a container its caller has no further use for: b is unscrambled in place,
    // sparing the stream scratch, and left so.
    static engine::ModuleImage decode_in_place(std::span<uint8_t> b, const char* label,
                                               Scratch& scratch, int64_t& decompress_ms,
                                               const Cdes* cd = nullptr);

    // The decode of a container handed over (`sole`: no one else holds it, so it is
    // unscrambled in place); b is let go of once decompressed, before the memory file is made.
    // With `digest`, the content's engine::HotfixRuntime::digest goes there, taken before the
    // memory file is made (a metadata load then reads none of its bytes on the main thread).
    static engine::ModuleImage decode_taken(BytesRef& b, bool sole, const char* label,
                                            Scratch& scratch, int64_t& decompress_ms,
                                            const Cdes* cd = nullptr,
                                            std::string* digest = nullptr);

    // The key pair a decode starting now uses: a copy of the global pair (the default pair
    // before there is one), since the global pair may change while the decode runs on a worker.
    // An absent key is an empty one, which the codec refuses as it would the global's.
    static std::shared_ptr<const Cdes> key_pair();

    // The decode of one entry. Its results are read after wait().
    struct Decoded {
        Decoded(std::shared_ptr<Ufile_item> file, std::shared_ptr<const Cdes> key_pair,
                const char* name)
            : f(std::move(file)), pair(std::move(key_pair)), label(name) {}

        std::shared_ptr<Ufile_item> f;
        // The pair it decoded under.
        std::shared_ptr<const Cdes> pair;
        // The memory file's name; a static text.
        const char* label;
        // Set by the job: the image, or why there is none (`failure`); and the milliseconds
        // decompressing took; the content's digest when asked for.
        std::optional<engine::ModuleImage> image;
        bool with_digest = false;
        std::string digest;
        int64_t ms = 0;
        std::exception_ptr failure;
        // The entry got new bytes since, and a decode of its own (a damaged cached copy fetched
        // again).
        bool superseded = false;
    };

    // `pool` runs the decodes while it has workers and must outlive the calls of start; null
    // stands for the shared pool as it is at each start.
    explicit ModuleDecoder(engine::WorkerPool* pool = nullptr);
    // Drops the decodes not started and waits for those running.
    ~ModuleDecoder();
    ModuleDecoder(const ModuleDecoder&) = delete;
    ModuleDecoder& operator=(const ModuleDecoder&) = delete;

    // Starts decoding the bytes of `file` into a memory file named `label` (a static text),
    // under key_pair(), taking the bytes: file->b is null afterwards. Nothing when it has none.
    // A decode of the same entry started before is superseded by this one.
    // `with_digest`: the content's digest is taken too (for a metadata file).
    void start(const std::shared_ptr<Ufile_item>& file, const char* label,
               bool with_digest = false);
    // Returns once every decode started has run, with the superseded ones dropped.
    void wait();
    // Whether every decode started has run (then as after wait()), without waiting: the loader
    // looks once a frame, so no frame waits for a worker.
    bool ready();
    // After wait: the decode of `file`, or null when none was started.
    Decoded* find(const std::shared_ptr<Ufile_item>& file);
    // After wait: drops the decodes of `files` (to be fetched and decoded again).
    void forget(const std::vector<std::shared_ptr<Ufile_item>>& files);
    // After wait: the milliseconds every decode spent decompressing.
    int64_t decompress_ms() const;

  private:
    // A deque, so the jobs' references stay valid while decodes are added.
    std::deque<Decoded> list_;
    // The decoding memory of each lane, reused from file to file until the decoder is dropped.
    std::vector<Scratch> scratch_;
    // Declared last, so it is destroyed first: it waits for the jobs using the rest.
    engine::JobBatch batch_;
};

}  // namespace dlaunch
