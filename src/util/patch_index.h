#pragma once
// PatchIndex: the patch list "_patches" beside a manifest, written by the publisher and read by
// launchers. UTF-8 text with "\n" line ends, at most 1 MiB, one line per patch:
//
//   name from_md5 to_md5 patch_md5 length
//
// fields separated by one space, md5s of 32 lower-case hex digits, length in decimal (no sign, no
// leading zero). The patch file is served as name + "_" + from_md5 + "_" + to_md5 + ".zpatch".
// The index is not signed: a line only ever points a launcher at bytes it then verifies (the
// patch by patch_md5 and length, the rebuilt file by the signed manifest's length and MD5), so a
// line that does not parse is skipped, not a reason to drop the others. Pure; safe on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dlaunch {

struct PatchLine {
    std::string name;
    std::string from_md5;
    std::string to_md5;
    std::string patch_md5;
    uint64_t length = 0;

    // name_from_to.zpatch
    std::string file_name() const;
    bool operator==(const PatchLine&) const = default;
};

struct PatchIndex {
    static constexpr size_t max_bytes = size_t{1} << 20;
    static constexpr const char* file_name = "_patches";

    // The lines that parse, in order; `skipped` counts those that do not (an empty last line
    // after the final "\n" is none).
    static std::vector<PatchLine> read(std::span<const uint8_t> bytes, size_t& skipped);
    // The index text of `lines`, each ending in "\n".
    static std::string write(const std::vector<PatchLine>& lines);
    // Whether `s` is 32 lower-case hex digits.
    static bool is_md5(std::string_view s);
    // A length field: decimal digits without sign or leading zero, at most 19 of them.
    static std::optional<uint64_t> decimal(std::string_view s);

    // The lines of an index text that `parse` (line -> optional<Line>) takes, in order;
    // `skipped` counts those it refuses. Both patch indexes read their lines so.
    template <class Line, class Parse>
    static std::vector<Line> read_lines(std::span<const uint8_t> bytes, size_t& skipped,
                                        const Parse& parse) {
        skipped = 0;
        std::vector<Line> out;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            const std::string_view line =
                text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            at = nl == std::string_view::npos ? text.size() : nl + 1;
            if (auto l = parse(line))
                out.push_back(std::move(*l));
            else
                ++skipped;
        }
        return out;
    }
};

}  // namespace dlaunch
