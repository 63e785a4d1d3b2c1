#pragma once
// Ufile: the static file utilities offered to the system and the downloaded game. Paths use "/";
// folder paths that a name is appended to end with "/". Every call goes through engine::files().
// File-system failures reach the caller as engine::FileError unless a member says otherwise.
// The file operations keep no state and may run on worker threads, except byte_fileRead (main
// thread: it fills the shared buffer). The copy queue (ufile_copy.cpp) and the packaged and
// cached file lookups (ufile_load.cpp) are main thread only.
// Reaches upward: the queue and the lookups read config/'s E_ini and run their Android routines
// on runtime/'s frame host E_api::runtime (included by the .cpp files only).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/component.h"
#include "engine/export.h"
#include "engine/files.h"
#include "util/bytes.h"
#include "util/callbacks.h"

namespace dlaunch {

class ByteArray;
class Ufile_item;

class DLAUNCH_EXPORT Ufile {
  public:
    // True when a file (not a folder) is at `path`; never fails.
    static bool Exists(const std::string& path);
    static void Delete(const std::string& path);
    // Deletes the file when there is one; a missing file is no error.
    static void del(const std::string& file);
    // Renames, replacing an existing file at the destination; a failure leaves it in place.
    // Across file systems it copies to a temporary name beside the destination, renames that
    // into place and then deletes the source; a failure to delete it throws, the destination
    // then holding the whole file.
    static void Move(const std::string& sourceFileName, const std::string& destFileName);
    // Replaces an existing file at the destination.
    static void Copy(const std::string& sourceFileName, const std::string& destFileName);
    static void WriteAllText(const std::string& path, std::string_view text);
    // Creates the file when missing (not its folder).
    static void AppendAllText(const std::string& path, std::string_view content);
    static Bytes ReadAllBytes(const std::string& path);
    // Creates or truncates; the folder must exist.
    static void WriteAllBytes(const std::string& path, const Bytes& bytes);
    // Creates missing folders, then writes through write_atomic: a failed write leaves the old
    // file (or none) under `path`.
    static void WriteAllBytes2(const std::string& path, const Bytes& b);
    // Who syncs the folder after write_atomic's rename.
    enum class FolderSync {
        now,
        // The caller, once for several files landing in the folder together (folder_of).
        by_caller,
    };
    // Writes all bytes to a temporary file beside `path`, unique to this call, syncs it to the
    // storage device, renames it over `path` and syncs the folder: after a power loss `path`
    // holds the old file (or none) or the whole new one. On failure the temporary file is
    // deleted and `path` is as it was, except for a failed folder sync, which throws with the new
    // file in place. The folder must exist.
    static void write_atomic(const std::string& path, std::span<const uint8_t> bytes,
                             FolderSync folder = FolderSync::now);
    // The folder holding `path`: "dir" for "dir/name", "/" for "/name", "." without a "/".
    static std::string folder_of(const std::string& path);

    // True, and nothing else, when a file is at `path`; otherwise creates the folder part of
    // `path` when missing and returns false. A path without a folder part fails.
    static bool dir_path(const std::string& path);
    // True when this call created the folder (every missing level), false when it existed.
    static bool tryCreatDirectory(const std::string& path);
    // Leaves `dir` as an empty folder, deleting what it held.
    static void dir_new(const std::string& dir);
    // Copies the files of `src` into `dst`, skipping those whose extension (from the last dot,
    // dot included; "" without a dot) is in `ignore`, and the sub-folders when `child`.
    static void copy_dir(const std::string& src, std::string dst,
                         const std::vector<std::string>* ignore = nullptr, bool child = true);
    // Copies `src` + name to `dst` + name for each name (names may hold sub-folders).
    static void copyFiles(const std::string& src, const std::string& dst,
                          const std::vector<std::string>& filenames);
    // Appends to `ret` (or a new list) the files of `dir` whose names match a pattern of `ext`
    // ("*" any run, "?" one character), each pattern in turn; with no patterns, or "*.*" or ".*"
    // among them, every file not ending in ".meta". Paths are `dir` joined with the relative
    // path, with "/" separators. Returns the resulting list (a copy of `*ret` when given); a
    // missing folder adds nothing.
    static std::vector<std::string> file_ls(const std::string& dir,
                                            const std::vector<std::string>* ext = nullptr,
                                            std::vector<std::string>* ret = nullptr,
                                            bool child = true);

    // The decoded content of an encoded file, in the shared buffer Eutil::byteArray() (valid
    // until its next taker). Null for a missing file (silently) and for an unreadable or
    // damaged one (with an error record).
    static ByteArray* byte_fileRead(const std::string& f);
    // Writes the content of `bs` (its length, whatever its cursor) as an encoded file, as
    // WriteAllBytes does.
    static void byte_fileWrite(const std::string& f, const ByteArray& bs);
    // The value stored by file_encode; std::nullopt, with an error record, when `b` is not one
    // (or nests deeper than engine::json_max_depth).
    static std::optional<nlohmann::json> file_decode(const Bytes& b);
    // Replaces the file with `o` in the binary object form (CBOR), through write_atomic: a failed
    // write leaves the old file as it was.
    static void file_encode(const std::string& file, const nlohmann::json& o);

    // A line of properties text that is neither blank nor a comment, as the parser handled it:
    // `number` counts from 1; `skipped` is null and `key` set when the line was taken, else
    // `skipped` says why it was not. The views are valid during the report only.
    struct PropertyLine {
        size_t number = 0;
        std::string_view text;
        std::string_view key;
        const char* skipped = nullptr;
    };
    // Told of every such line, so a reader can say what it dropped and which keys it met.
    using PropertyReport = std::function<void(const PropertyLine&)>;

    // Adds the key=value lines of a properties file to `*ret` (or to a new map) and returns the
    // result (a copy of `*ret` when given). A missing file adds nothing; a file that exists but
    // cannot be read throws.
    static std::map<std::string, std::string> readProperties(
        const std::string& file, std::map<std::string, std::string>* ret = nullptr,
        const PropertyReport& report = nullptr);
    // The lines of properties text, as readProperties reads a file: a leading byte-order mark
    // skipped; lines end at "\n", "\r\n" or "\r"; empty lines and lines starting with one of
    // " #/:;@" skipped; a line is split at its first "=" with nothing trimmed; a line without a
    // key or a value skipped; a later key replaces an earlier one. Blank lines (white space
    // only) and comments are never reported; an indented line that is not one is reported as
    // skipped.
    static void parse_properties(std::string_view text, std::map<std::string, std::string>& ret,
                                 const PropertyReport& report = nullptr);

    // ---- The asynchronous copy queue ---------------------------------------------------------
    // At most num_max operations run at once; the public entry points defer the others, first
    // in, first out, and each ended operation starts at most one of them. The file work runs on
    // engine::WorkerPool::shared() and goes to a temporary file beside the target, unique to the
    // operation, renamed into place: the final name holds the old file or the whole new one.
    // Missing folders are created. A failure is logged on the main thread (never thrown) and the
    // operation ends normally. `complete` runs on the main thread once per operation, never
    // inside the call that started it; what it throws is logged.

    // Called once when the last running operation has ended and nothing waits, then cleared
    // (also when the call set a new one). Setting it while the queue is idle calls nothing.
    static Action copy_async_complete;

    // Writes `b` to `dst`. The worker reads `b` when it runs, without a copy: the caller must not
    // change the array before `complete`. The queue holds `b` until then and lets go of it on the
    // main thread, never on the worker. Null bytes are a failed write.
    static void writeBytesAsync(const std::string& dst, const BytesRef& b,
                                const Action& complete = {});
    // Copies the file `src` to `dst`; a missing source is logged as "文件不存在". On Android the
    // source is read through the URL loader (so it may be a packaged asset's location) by a
    // routine on E_api::runtime, started at once whatever the running count: only after the
    // service layer has started (std::logic_error otherwise).
    static void copyAsync(const std::string& src, const std::string& dst,
                          const Action& complete = {});
    // Operations started and not yet ended.
    static int32_t num_copy_async() { return num; }

    // ---- Packaged and cached files -------------------------------------------------------------
    // Each lookup tries a writable root first, then the packaged assets (E_ini::rootSource), and
    // calls back once with the path it was given (never the full path). Plain files are read
    // synchronously and answered inside the call; on Android the packaged assets are read through
    // the URL loader by a routine on E_api::runtime and answered in a later frame (only after the
    // service layer has started: std::logic_error otherwise). A packaged file is copied into the
    // writable root through the copy queue; the callback does not wait for that copy and shares
    // its bytes with it. A file that exists but cannot be read throws FileError.

    // Looks up `file` under its cache name, name + "_" + md5, in E_ini::rootData: code 0 with the
    // bytes (no length or digest check: the name carries the digest), -1 with null bytes when
    // neither place has it. A packaged copy is left in rootData. Throws std::invalid_argument for
    // a null entry or callback.
    static void check_load(const std::shared_ptr<Ufile_item>& file, const Fn_load_check& complete);
    // E_ini::rootBase + path, then the packaged assets; a copy is left in rootBase only on
    // Android. A path that would leave the roots (path_rules::stays_in_folder) is refused with an
    // error record and null bytes. Throws std::invalid_argument without a callback.
    static void load_local(const std::string& path, const Fn_load_bytes& complete);
    // E_ini::rootData + path, then the packaged assets, leaving a copy in rootData; `complete`
    // may be null. A path that would leave the roots is refused like in load_local.
    static void read_copy(const std::string& path, const Fn_load_bytes& complete = {});

  private:
    // One copy / one write of the queue; a write counts itself when `g` (a write that finishes an
    // already counted Android copy does not).
    static void __copy(const std::string& src, const std::string& dst, const Action& complete);
    static void __copy_b(const std::string& dst, const BytesRef& b, bool g = true,
                         const Action& complete = {});
    // The end of every operation: uncounts it, calls `complete`, starts the oldest deferred
    // operation or, with nothing left running, calls copy_async_complete.
    static void onCopyEnd(const std::string& dst, const Action& complete);
    // The Android copy: reads `src` through the URL loader, then writes it as __copy_b.
    static engine::Component::Step _copy_www_ar(const std::string& src, const std::string& dst,
                                                const Action& complete);
    // The Android lookup: reads `src` through the URL loader, hands a copy of what it found to
    // the queue for `dst`, and calls `complete(path, bytes or null)`. The caller starts it on
    // E_api::runtime.
    static engine::Component::Step _load_www_ar(const std::string& src, const std::string& dst,
                                                const std::string& path,
                                                const Fn_load_bytes& complete);

    // E_api::runtime, on which the Android routines run; std::logic_error naming `op` and
    // `file` before the service layer has started.
    static engine::Component& android_host(const char* op, const std::string& file);

    static std::deque<Action> task;
    static int32_t num;
    static int32_t num_max;
};

}  // namespace dlaunch
