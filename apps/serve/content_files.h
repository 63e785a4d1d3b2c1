#pragma once
// The files dlaunch-serve --root answers with: a request path to a file below the root, the
// file's bytes, its validators as nginx makes them and the one byte range a request asks.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dlaunch::serve {

// The whole content of a regular file, or why there is none.
struct Content {
    std::optional<std::string> bytes;
    std::string error;
};
Content read_whole(const std::filesystem::path& file);

// The file a request path names, or the status that answers it: 403 for a path that would leave
// the root (one that path_rules::is_content_request_path refuses, or a link pointing outside),
// 404 for anything that is not a regular file. `root` is canonical.
struct Lookup {
    int status = 200;
    std::filesystem::path file;
};
Lookup lookup(const std::filesystem::path& root, const std::string& path);

// The validators of a file as nginx makes them: its modification time and size in hex, and the
// modification time as an HTTP date; empty when it cannot be read.
struct Validators {
    std::string etag, last_modified;
};
Validators validators_of(const std::filesystem::path& file);

// The one range a "Range: bytes=..." asks of `size` bytes: FIRST-, FIRST-LAST or -SUFFIX.
// Nothing for what is not one such range (several ranges too: the whole file answers them);
// `unsatisfiable` when it starts past the end.
struct ByteRange {
    size_t first = 0, last = 0;
    bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(std::string_view h, size_t size);

}  // namespace dlaunch::serve
