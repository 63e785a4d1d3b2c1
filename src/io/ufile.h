#pragma once
// Ufile: the static file utilities offered to the system and the downloaded game. Paths use "/";
// folder paths that a name is appended to end with "/". Every call goes through engine::files().
// File-system failures reach the caller as engine::FileError unless a member says otherwise.
// The members keep no state and may run on worker threads, except byte_fileRead (main thread:
// it fills the shared buffer).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/files.h"
#include "util/bytes.h"

namespace dlaunch {

class ByteArray;

class Ufile {
  public:
    // True when a file (not a folder) is at `path`; never fails.
    static bool Exists(const std::string& path);
    static void Delete(const std::string& path);
    // Deletes the file when there is one; a missing file is no error.
    static void del(const std::string& file);
    // Renames, replacing an existing file at the destination; a failure leaves it in place.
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
    // Writes all bytes to a temporary file beside `path`, unique to this call, and renames it
    // over `path`. On failure the temporary file is deleted and `path` is as it was. The folder
    // must exist.
    static void write_atomic(const std::string& path, std::span<const uint8_t> bytes);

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
    // The value stored by file_encode; std::nullopt, with an error record, when `b` is not one.
    static std::optional<nlohmann::json> file_decode(const Bytes& b);
    // Replaces the file with `o` in the binary object form (CBOR).
    static void file_encode(const std::string& file, const nlohmann::json& o);

    // Adds the key=value lines of a properties file to `*ret` (or to a new map) and returns the
    // result (a copy of `*ret` when given). A missing file adds nothing; a file that exists but
    // cannot be read throws.
    static std::map<std::string, std::string> readProperties(
        const std::string& file, std::map<std::string, std::string>* ret = nullptr);
    // The lines of properties text, as readProperties reads a file: a leading byte-order mark
    // skipped; lines end at "\n", "\r\n" or "\r"; empty lines and lines starting with one of
    // " #/:;@" skipped; a line is split at its first "=" with nothing trimmed; a line without a
    // key or a value skipped; a later key replaces an earlier one.
    static void parse_properties(std::string_view text, std::map<std::string, std::string>& ret);
};

}  // namespace dlaunch
