#pragma once
// Ufile_item: one file of a manifest, shared by reference (std::shared_ptr) between the
// manifest's lists, the group download and the loader, which fill in url, b and aaa. Its cache
// name, on the content server, in the packaged assets and in the data root, is name + "_" + md5.
// Main thread only.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/export.h"
#include "util/bytes.h"

namespace dlaunch {

class DLAUNCH_EXPORT Ufile_item {
  public:
    Ufile_item() = default;
    Ufile_item(std::string name, std::string md5, int32_t length);

    std::string name;
    std::string md5;
    // Size of the file as stored on the server (the encoded container).
    int32_t length = 0;
    // The file's SHA-256 (64 lower-case hex digits) as its release's digest file names it; empty
    // when the release names its files by MD5 alone. A file is taken only when both match.
    std::string sha256;
    // Absent until the group download sets it.
    std::optional<std::string> url;
    // The file's still encoded bytes; null until a cached copy or a download provides them.
    BytesRef b;
    // 0 new; 1 must be downloaded, or its download failed; 2 bytes present in b.
    int32_t aaa = 0;

    // "name={0},md5={1},length={2}".
    std::string ToString() const;
    // The same, for log records and joins.
    std::string to_string() const { return ToString(); }
};

// Why an entry must not be used, or nothing when it may. name and md5 become a file name in the
// cache and on the server, so a name that path_rules::manifest_name_fault refuses (empty, "." or
// "..", holding "/", "\" or a control character, or a space, "?", "#" or "%", which the download
// address carries unescaped) and an md5 that is not exactly 32 hexadecimal digits (either case)
// are refused, the name's fault first. Whoever reads or publishes a manifest checks every entry
// with this.
std::optional<std::string> hostile_entry(const Ufile_item& item);

// Why `bytes`, of the entry's length and MD5, are not its file by the SHA-256 its release names
// (a record naming both digests), or nothing when they are or the entry has no SHA-256. An MD5
// match says little: anyone can make two files with one MD5.
std::optional<std::string> sha256_fault(const Ufile_item& item, std::span<const uint8_t> bytes);

// The cache's partial file of an entry whose download is under way or was cut: its cache name
// + ".part", beside the cache name in the data root. It holds the bytes that arrived so far, and
// it is removed once the whole file is verified or found wrong.
std::string partial_name(const Ufile_item& item);
// `file_name` (a name in the cache folder, without folders) is the partial file of `item`.
bool is_partial_of(std::string_view file_name, const Ufile_item& item);
// `file_name` is the partial file of some entry: NAME_MD5.part with 32 hexadecimal digits.
bool is_partial_name(std::string_view file_name);

}  // namespace dlaunch
