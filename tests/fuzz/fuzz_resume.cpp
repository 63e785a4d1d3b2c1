// The rules of a resumed download over what a server and a partial file can hold: the input is
// six lines, the answer's status, the offset asked from, its Content-Range, ETag and
// Last-Modified, the If-Range sent, then the bytes of a partial file. Besides not crashing, the
// rules must hold what their header promises; a breach traps.
#include <charconv>
#include <string>
#include <string_view>

#include "engine/http_resume.h"
#include "fuzz_env.h"

namespace {

namespace r = dlaunch::engine::http_resume;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// The next line of `in` (without its '\n'); the rest when there is no '\n'.
std::string_view line(std::string_view& in) {
    const size_t end = in.find('\n');
    const std::string_view l = in.substr(0, end);
    in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
    return l;
}

uint64_t number(std::string_view s) {
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

void content_range(std::string_view text) {
    const auto c = r::parse_content_range(text);
    if (!c) return;
    require(c->first <= c->last);
    require(!c->total || *c->total > c->last);
}

void partial(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto p = r::read_head({data, bytes.size()});
    if (!p) return;
    // The head read is the one head() writes for its validator, and the bytes follow it.
    require(p->offset <= bytes.size());
    require(r::head(p->validator) == bytes.substr(0, p->offset));
}

void answer(std::string_view status, std::string_view from_text, std::string_view range,
            std::string_view etag, std::string_view last_modified, std::string_view sent) {
    const long code = static_cast<long>(number(status) % 1000);
    const uint64_t from = number(from_text);
    const r::Answer a = r::judge(code, range, etag, last_modified, from, sent);
    if (from == 0) {
        // Nothing was kept: there is nothing to append to nor to ask again without.
        require(a == r::Answer::start_over || a == r::Answer::refuse);
        require(code != 206 || a == r::Answer::refuse);
        return;
    }
    require(a != r::Answer::refuse);
    if (a != r::Answer::append) return;
    // Appended: the rest asked, to a known end, so kept and new bytes make exactly the whole.
    const auto c = r::parse_content_range(range);
    require(code == 206 && c && c->first == from && c->total && c->last + 1 == *c->total);
}

// A validator an answer offers survives a partial file's head.
void validator(std::string_view etag, std::string_view last_modified) {
    const std::string v = r::validator(etag, last_modified);
    const std::string h = r::head(v);
    if (h.empty()) return;
    const auto back = r::read_head({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
    require(back && back->validator == v && back->offset == h.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    std::string_view in = dlaunch::fuzz::text(data, size);
    const std::string_view status = line(in), from = line(in), range = line(in), etag = line(in),
                           last_modified = line(in), sent = line(in);
    content_range(range);
    answer(status, from, range, etag, last_modified, sent);
    validator(etag, last_modified);
    partial(in);
    return 0;
}
