/*
 * Builds malformed, misleading or disproportionate inputs: pictures, gzip and zip data, JSON, CBOR
 * and a binary payload. The picture cases lean on the encoders of support/pictures.h and leave out
 * most of the data that the header promises. The compressed cases go through deflate_zeros, which
 * produces long runs of zeros without holding them in memory, and put_le, which writes the
 * little-endian fields of gzip and zip. write_lying_zip puts its result in a file, while the
 * others return bytes or text. No state is shared, so the functions can be called in any order.
 */
#include "support/hostile_inputs.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "engine/asset_archive.h"
#include "support/pictures.h"

namespace dlaunch::test {

namespace {

// Appends the low `bytes` bytes of v, lowest first: 0x04034b50 in 4 bytes becomes 50 4b 03 04.
// Higher bits are dropped.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Raw deflate (zip's method 8) or gzip (wbits 31) of n zero bytes, made piece by piece.
std::vector<uint8_t> deflate_zeros(uint64_t n, int wbits) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, wbits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> out;
    uint8_t chunk[64 * 1024];
    for (uint64_t left = n;;) {
        // The same 1 MB block is fed repeatedly, so the input costs 1 MB whatever n is. With n = 0
        // the first pass takes nothing and finishes at once, which gives a valid empty stream.
        const uInt take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        left -= take;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full chunk may mean that more output is pending, so deflate runs again until it leaves
        // room. Only then has it used up the input that the next pass replaces.
        do {
            z.next_out = chunk;
            z.avail_out = sizeof chunk;
            rc = deflate(&z, flush);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) {
            deflateEnd(&z);
            if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
            return out;
        }
    }
}

}  // namespace

std::vector<uint8_t> truncated_jpeg(int width, int height) {
    // Four blocks of two bits each make one byte of scan, however large the claimed size.
    return flat_jpeg(width, height, 1, 4);
}

std::vector<uint8_t> truncated_png(int width, int height) {
    return png_with_data(width, height, {});
}

std::vector<uint8_t> truncated_jpeg_archive(int count, int side) {
    std::vector<engine::AssetSource> assets;
    for (int i = 0; i < count; ++i)
        assets.push_back(
            {"bomb" + std::to_string(i), engine::AssetKind::texture, truncated_jpeg(side, side)});
    return engine::AssetArchive::write(assets);
}

std::vector<uint8_t> short_huffman_jpeg() {
    return {0xff, 0xd8, 0xff, 0xc4, 0xcc, 0xa2, 0x03, 0xff, 0xd9};
}

std::vector<uint8_t> short_pgm16() {
    const std::string s = "P55\t6 666 ";
    return {s.begin(), s.end()};
}

std::vector<uint8_t> forged_trailer_gzip(size_t garbage, uint32_t claimed) {
    std::vector<uint8_t> g = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // xorshift from a fixed start, so each call gives the same noise.
    for (size_t i = 0; i < garbage; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        g.push_back(static_cast<uint8_t>(x >> 24));
    }
    put_le(g, 0, 4);  // CRC-32
    put_le(g, claimed, 4);
    return g;
}

std::vector<uint8_t> zeros_gzip(size_t n) {
    // Adding 16 to the window bits makes zlib write a gzip wrapper; 15 is its largest window.
    return deflate_zeros(n, 16 + 15);
}

void write_lying_zip(const std::string& path, const std::string& name, uint64_t recorded,
                     uint64_t actual) {
    // Negative window bits give raw deflate, as zip members have no zlib or gzip wrapper of their
    // own.
    const std::vector<uint8_t> data = deflate_zeros(actual, -15);
    // The checksum is the true content's, so only the size lies.
    const std::vector<uint8_t> zeros(1 << 20, 0);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t left = actual; left > 0;) {
        const uInt take = static_cast<uInt>(std::min<uint64_t>(left, zeros.size()));
        crc = crc32(crc, zeros.data(), take);
        left -= take;
    }
    std::vector<uint8_t> z;
    // Local file header, the deflated data, the central directory's one entry, its end record.
    auto entry_fields = [&](std::vector<uint8_t>& out) {
        put_le(out, 20, 2);  // version needed
        put_le(out, 0, 2);   // flags
        put_le(out, 8, 2);   // deflated
        put_le(out, 0, 4);   // time and date
        put_le(out, crc, 4);
        put_le(out, data.size(), 4);
        put_le(out, recorded, 4);
        put_le(out, name.size(), 2);
        put_le(out, 0, 2);  // extra field length
    };
    put_le(z, 0x04034b50, 4);
    entry_fields(z);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), data.begin(), data.end());
    // The end record gives the directory's start and length, so both are measured from the bytes
    // already written.
    const size_t central = z.size();
    put_le(z, 0x02014b50, 4);
    put_le(z, 20, 2);  // version made by
    entry_fields(z);
    put_le(z, 0, 2);  // comment length
    put_le(z, 0, 2);  // disk
    put_le(z, 0, 2);  // internal attributes
    put_le(z, 0, 4);  // external attributes
    put_le(z, 0, 4);  // offset of the local header
    z.insert(z.end(), name.begin(), name.end());
    const size_t central_size = z.size() - central;
    put_le(z, 0x06054b50, 4);
    put_le(z, 0, 4);  // disk numbers
    put_le(z, 1, 2);
    put_le(z, 1, 2);
    put_le(z, central_size, 4);
    put_le(z, central, 4);
    put_le(z, 0, 2);  // comment length
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(z.data()), static_cast<std::streamsize>(z.size()));
    if (!f) throw std::runtime_error("could not write " + path);
}

std::string deep_extend_answer(int levels) {
    const auto n = static_cast<size_t>(levels);
    return R"({"data":{"rpath_new":)" + std::string(n, '[') + std::string(n, ']') + "}}";
}

std::vector<uint8_t> manifest_count_payload(int32_t claimed, size_t zeros) {
    std::vector<uint8_t> p(4, 0);  // the version: the empty text
    // The count goes highest byte first: 10,000,000 becomes 00 98 96 80.
    for (int shift = 24; shift >= 0; shift -= 8)
        p.push_back(static_cast<uint8_t>(static_cast<uint32_t>(claimed) >> shift));
    p.resize(p.size() + zeros, 0);
    return p;
}

std::string deep_scene(int levels) {
    std::string s = R"({"objects":[)";
    for (int i = 0; i < levels; ++i) s += R"({"name":"a","children":[)";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s + "]}";
}

std::string wide_scene(int children) {
    std::string s = R"({"objects":[{"name":"r","children":[)";
    // The comma goes before each child but the first, so 0 children leave a valid empty list.
    for (int i = 0; i < children; ++i)
        s += (i ? R"(,{"name":"c)" : R"({"name":"c)") + std::to_string(i) + "\"}";
    return s + "]}]}";
}

std::vector<uint8_t> deep_cbor(int levels) {
    std::vector<uint8_t> b(static_cast<size_t>(levels), 0x81);  // an array of one element
    b.push_back(0xF6);                                          // null
    return b;
}

}  // namespace dlaunch::test
