#pragma once
// The rules of a resumable download, apart from its I/O (the real HTTP transport applies them on
// its network thread): the layout of a partial file, the validator a resumed request carries in
// If-Range, and how the answer to a ranged request is judged. Pure functions of text and bytes.
//
// A partial file is a short text head, then the first bytes of the body:
//   "dlaunch-partial 1\n" "If-Range: <validator>\n" "\n" <bytes>
// The head binds the bytes to the answer they came from, so a later request asks for the rest
// only while the server still has that very file.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dlaunch::engine::http_resume {

// The head of a partial file whose bytes came with `validator`; empty when the validator cannot
// be carried in a header (empty, or holding a control character).
std::string head(std::string_view validator);

struct Partial {
    std::string validator;
    // Where the body's bytes start in the file.
    size_t offset = 0;
};
// The head at the start of a partial file's bytes; nothing when they do not start with one.
std::optional<Partial> read_head(std::span<const uint8_t> file);

// What an answer offers for If-Range: its ETag when that is strong (a weak one cannot be used
// there), else its Last-Modified; empty when it has neither.
std::string validator(std::string_view etag, std::string_view last_modified);

struct ContentRange {
    uint64_t first = 0, last = 0;
    std::optional<uint64_t> total;  // absent for "*"
};
// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); nothing for anything else, "bytes */TOTAL" too.
std::optional<ContentRange> parse_content_range(std::string_view text);

enum class Answer {
    append,      // a 206 of the rest: its body follows the partial's bytes
    start_over,  // a 200 (or, to a request of the whole, another 2xx but 206): its body is the
                 // whole, from byte 0
    restart,     // to a resumed request, nothing of it can be used (a 416, a wrong or open-ended
                 // Content-Range, another validator): ask again, from byte 0
    refuse,      // to a request of the whole, a 206 (a part offered as the whole) or a status
                 // that brings no file: the transfer fails, since asking again would bring the same
};
// The answer, with `status` and the headers Content-Range, ETag and Last-Modified, to a request
// for the bytes from `from` on with If-Range `sent` (from 0: a request of the whole, no Range).
// A 206 is appended only when its range starts at `from` and ends at its known total, so the
// kept and new bytes make exactly the whole, and when it names a validator of the kind sent (an
// ETag is quoted, a date is not), that validator is `sent`.
Answer judge(long status, std::string_view content_range, std::string_view etag,
             std::string_view last_modified, uint64_t from, std::string_view sent);

}  // namespace dlaunch::engine::http_resume
