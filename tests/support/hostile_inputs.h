#pragma once
// Inputs from the network that once crashed the launcher or a decoder, or cost memory or time out
// of all proportion to their size, made on demand in a few lines each: the regression tests feed
// them to the readers, and fuzzing can seed its corpora from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlaunch::test {

// A remote environment answer whose "rpath_new" is `levels` arrays inside one another:
// {"data":{"rpath_new":[[...]]}}. At 50,000 levels (100 KB) it crashed every boot.
std::string deep_extend_answer(int levels);

// A manifest payload (before encoding): an empty version, an aot count of `claimed`, then
// `zeros` zero bytes. claimed 10,000,000 with 12 zeros per entry (the fewest bytes an entry of
// the format takes) encodes to 117 KB and once cost 1.86 GB to read.
std::vector<uint8_t> manifest_count_payload(int32_t claimed, size_t zeros);

// A scene file of `levels` objects each the only child of the one before, named "a".
std::string deep_scene(int levels);
// A scene file of one root "r" with `children` children "c0", "c1", ...
std::string wide_scene(int children);

// CBOR of `levels` one-element arrays inside one another around a null.
std::vector<uint8_t> deep_cbor(int levels);

// A baseline grey JPEG that claims width x height, but whose scan ends after four of its blocks
// (141 bytes at any size).
std::vector<uint8_t> truncated_jpeg(int width, int height);
// A PNG file that claims width x height and ends after its header.
std::vector<uint8_t> truncated_png(int width, int height);
// An asset archive of `count` textures, each a truncated_jpeg of side x side.
std::vector<uint8_t> truncated_jpeg_archive(int count, int side);
// A JPEG whose Huffman table runs past its 9 bytes (ff d8 ff c4 cc a2 03 ff d9).
std::vector<uint8_t> short_huffman_jpeg();
// A 16-bit PGM header with no pixels ("P55\t6 666 ").
std::vector<uint8_t> short_pgm16();

// A gzip header, `garbage` bytes of noise and a trailer whose size field claims `claimed` bytes.
std::vector<uint8_t> forged_trailer_gzip(size_t garbage, uint32_t claimed);
// One gzip member holding `n` zero bytes (about n / 1000 bytes long): a decompression bomb.
std::vector<uint8_t> zeros_gzip(size_t n);

// A zip file at `path` with one deflated member `name` of `actual` zero bytes whose records
// claim only `recorded` bytes.
void write_lying_zip(const std::string& path, const std::string& name, uint64_t recorded,
                     uint64_t actual);

}  // namespace dlaunch::test
