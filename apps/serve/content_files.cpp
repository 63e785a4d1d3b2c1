/*
 * Turns a request path into a file below the root and supplies what an answer needs of it: bytes,
 * validators and the byte range asked for. lookup comes first, since its canonical path is what
 * read_whole and validators_of are to be given; parse_range then needs the size of the content. No
 * state is kept between calls, and failures come back as values: an error text, a status or an
 * empty result.
 */
#include "serve/content_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "engine/path_rules.h"

namespace dlaunch::serve {

namespace fs = std::filesystem;

namespace {

// `child` is `root` or lies below it; both canonical.
bool within(const fs::path& root, const fs::path& child) {
    // Compared part by part, not as text: /srv/www2 is not within /srv/www, though its string
    // starts the same.
    auto r = root.begin();
    auto c = child.begin();
    for (; r != root.end(); ++r, ++c)
        if (c == child.end() || *r != *c) return false;
    return true;
}

}  // namespace

Content read_whole(const fs::path& file) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) return {std::nullopt, "No such file or directory"};
    if (ec) return {std::nullopt, ec.message()};
    // Refused before the open, which for a FIFO would wait until something writes to it.
    if (st.type() != fs::file_type::regular) return {std::nullopt, "not a regular file"};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {std::nullopt, std::strerror(errno)};
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {std::nullopt, "read error"};
    return {std::move(s), {}};
}

Lookup lookup(const fs::path& root, const std::string& path) {
    if (!path_rules::is_content_request_path(path)) return {403, {}};
    fs::path p = root;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        // Empty parts are skipped, so "/a//b" becomes root/a/b. Appending the path whole would
        // lose the root: /= with an absolute path replaces the left side.
        if (end > at) p /= std::string_view(path).substr(at, end - at);
        at = end + 1;
    }
    std::error_code ec;
    // Follows links and fails for a path that does not exist, so within judges where the file
    // really is.
    const fs::path real = fs::canonical(p, ec);
    if (ec) return {404, {}};
    if (!within(root, real)) return {403, {}};
    if (!fs::is_regular_file(real, ec)) return {404, {}};
    return {200, real};
}

Validators validators_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    char etag[64];
    // The quotes belong to the tag: 4096 bytes modified at second 256 give "100-1000".
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                  static_cast<unsigned long long>(st.st_size));
    char date[64];
    std::tm tm{};
    gmtime_r(&st.st_mtime, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return {etag, date};
}

std::optional<ByteRange> parse_range(std::string_view h, size_t size) {
    if (!h.starts_with("bytes=")) return std::nullopt;
    h.remove_prefix(6);
    const size_t dash = h.find('-');
    if (dash == std::string_view::npos || h.find(',') != std::string_view::npos)
        return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<size_t> {
        // At most 18 digits keep v below 10^18, so it cannot overflow a 64-bit size_t.
        if (t.empty() || t.size() > 18) return std::nullopt;
        size_t v = 0;
        for (const char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<size_t>(c - '0');
        }
        return v;
    };
    const std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    ByteRange r;
    if (a.empty()) {
        const auto suffix = number(b);
        if (!suffix) return std::nullopt;
        // Such a suffix selects no byte, and size - 1 below would wrap around for an empty file.
        if (*suffix == 0 || size == 0) return ByteRange{0, 0, true};
        // -500 of 2000 bytes is 1500 to 1999; of 300 bytes it is the whole file, 0 to 299.
        r.first = size - std::min(*suffix, size);
        r.last = size - 1;
        return r;
    }
    const auto first = number(a);
    if (!first) return std::nullopt;
    // FIRST- gets an end that the min below cuts back: 100- of 300 bytes gives 100 to 299.
    const auto last = b.empty() ? std::optional<size_t>(SIZE_MAX) : number(b);
    if (!last || *last < *first) return std::nullopt;
    if (*first >= size) return ByteRange{0, 0, true};
    return ByteRange{*first, std::min(*last, size - 1), false};
}

}  // namespace dlaunch::serve
