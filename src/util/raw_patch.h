#pragma once
// Raw patches (the ".rpatch" files) and their index "_patches2". A raw patch is a zstd frame of
// a new module's decoded content, compressed with the old module's decoded content as prefix
// (zpatch::make between the raw modules), after a zstd skippable frame (magic 0x184D2A50) that
// holds the name of the encoder the container was written with, so the file says what it needs
// and the index can be written from the files alone. So a recompile that moves code costs what the
// change costs, not a rewrite of every compressed chunk it touches. The device rebuilds the new
// container from the old one: it copies the compressed bytes of every chunk of the
// resynchronising writer (util/gzip_resync.h) whose content it holds unchanged and re-encodes
// only the others, with the very encoder the publisher names; the publisher writes a raw patch
// only when that rebuild gives its container byte for byte.
//
// The index: UTF-8 text with "\n" line ends, at most 1 MiB, one line per patch:
//
//   name from_md5 to_md5 patch_md5 length raw_length encoder
//
// fields separated by one space, md5s of 32 lower-case hex digits, decimals without sign or
// leading zero, the encoder 1 to 64 of "a-z 0-9 . -". Served as name_from_to.rpatch. Not signed,
// as "_patches" is not: a line that does not parse is skipped. Pure; safe on any thread;
// failures throw CodecError.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/patch_index.h"

namespace dlaunch {

class Cdes;

struct RawPatchLine {
    PatchLine patch;          // name, digests and the patch file's length, as in "_patches"
    uint64_t raw_length = 0;  // the new module's decoded length
    std::string encoder;

    // name_from_to.rpatch
    std::string file_name() const;
    bool operator==(const RawPatchLine&) const = default;
};

struct RawPatchIndex {
    static constexpr size_t max_bytes = size_t{1} << 20;
    static constexpr const char* file_name = "_patches2";
    static constexpr const char* extension = ".rpatch";
    // A line whose raw length passes this many times its entry's length is not used: the patch
    // would have the device allocate what no module of that size decodes to.
    static constexpr uint64_t max_raw_share = 64;

    // The lines that parse, in order; `skipped` counts those that do not (an empty last line
    // after the final "\n" is none).
    static std::vector<RawPatchLine> read(std::span<const uint8_t> bytes, size_t& skipped);
    // The index text of `lines`, each ending in "\n".
    static std::string write(const std::vector<RawPatchLine>& lines);
    static bool is_encoder(std::string_view s);
};

namespace raw_patch {

// The raw patch from container `from` to container `to` (scrambled with the key pair `cd`;
// none: the global pair) and the new module's decoded length, made only when rebuild() gives
// `to` byte for byte from it; otherwise throws CodecError saying why.
struct Made {
    Bytes patch;
    uint64_t raw_length = 0;
};
Made make(std::span<const uint8_t> from, std::span<const uint8_t> to, const Cdes* cd = nullptr,
          int level = 19);

// What a raw patch file says of itself: its encoder and the length of the module it makes.
struct Header {
    std::string encoder;
    uint64_t raw_length = 0;
};
Header read_header(std::span<const uint8_t> patch);

// The container that `patch` makes of container `from`: the old content decoded, the patch
// applied (it must make exactly `raw_length` bytes), the unchanged chunks copied and the others
// encoded by this build's encoder (gzip::resync_encoder()), which must be the one the patch
// names. The caller verifies the result
// (length and MD5) as it would a download.
Bytes rebuild(std::span<const uint8_t> from, std::span<const uint8_t> patch, uint64_t raw_length,
              const Cdes* cd = nullptr);

}  // namespace raw_patch
}  // namespace dlaunch
