#pragma once
// Hostile inputs from the network, made in a few lines each: every one once cost far more memory
// or time than its size, or crashed a decoder. The regression tests feed them to the readers;
// they are also the seeds of the fuzz corpora.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dlaunch::test {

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
