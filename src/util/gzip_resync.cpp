#include "util/gzip_resync.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "util/codec_error.h"

namespace dlaunch::gzip {

namespace {

static_assert((resync_mean & (resync_mean - 1)) == 0, "the mean chunk is a power of two");

// Each byte value weighs a fixed pseudo-random 32-bit number, so the sum's low bits are spread
// even over text, whose plain byte values cluster. The table is a constant of the format: the
// same input must give the same boundaries on every publisher.
constexpr std::array<uint32_t, 256> make_weights() {
    std::array<uint32_t, 256> w{};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t& v : w) {
        // splitmix64
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        v = static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
    return w;
}
constexpr std::array<uint32_t, 256> kWeight = make_weights();

// Finds the boundaries of in[from, end) and calls cut(offset) for each, in order.
template <class Cut>
void for_each_boundary(std::span<const uint8_t> in, Cut&& cut) {
    constexpr uint32_t mask = static_cast<uint32_t>(resync_mean - 1);
    uint32_t sum = 0;
    size_t last = 0;
    const uint8_t* p = in.data();
    for (size_t i = 0; i < in.size(); ++i) {
        sum += kWeight[p[i]];
        if (i >= resync_window) sum -= kWeight[p[i - resync_window]];
        if ((sum & mask) == 0 && i + 1 - last >= resync_min && i + 1 < in.size()) {
            last = i + 1;
            cut(last);
        }
    }
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct Inflater {
    z_stream z{};
    bool live = false;
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

// Where the last block of a raw deflate stream starts and where the stream ends, in bits: zlib
// stops at every block boundary when asked (Z_BLOCK) and tells how many bits of its last byte it
// has not used.
struct LastBlock {
    size_t header_bit = 0;
    size_t end_bit = 0;
};

LastBlock find_last_block(std::span<const uint8_t> deflate_data, size_t content) {
    Inflater s;
    if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK)
        throw CodecError("compress: zlib could not start reading back a chunk");
    s.live = true;
    Bytes sink(std::max<size_t>(content, 1));
    s.z.next_in = const_cast<Bytef*>(deflate_data.data());
    s.z.avail_in = static_cast<uInt>(deflate_data.size());
    s.z.next_out = sink.data();
    s.z.avail_out = static_cast<uInt>(sink.size());
    LastBlock b;
    for (;;) {
        const int rc = inflate(&s.z, Z_BLOCK);
        if (rc == Z_STREAM_END) return b;
        if (rc != Z_OK) throw CodecError("compress: a chunk's deflate data does not read back");
        const size_t bit = (deflate_data.size() - s.z.avail_in) * 8 - (s.z.data_type & 7);
        // 128: at a block boundary; 64: the block just ended was the last (zlib drops the
        // padding bits after it before it reports the end).
        if ((s.z.data_type & 128) && (s.z.data_type & 64))
            b.end_bit = bit;
        else if (s.z.data_type & 128)
            b.header_bit = bit;
    }
}

}  // namespace

std::vector<size_t> resync_boundaries(std::span<const uint8_t> in) {
    std::vector<size_t> out;
    for_each_boundary(in, [&out](size_t at) { out.push_back(at); });
    return out;
}

const char* resync_encoder() {
    // p64k: chunks of resync_mean bytes on average, by this file's boundary rule.
    static_assert(resync_mean == 64 * 1024 && resync_window == 4096 && resync_min == 4096,
                  "a change to the chunk rules is a new encoder name");
    static_assert(resync_level == 12, "a change of level is a new encoder name");
    return "libdeflate-" LIBDEFLATE_VERSION_STRING "-l12-p64k";
}

struct ChunkWriter::Compressor {
    std::unique_ptr<libdeflate_compressor, FreeCompressor> c;
};

ChunkWriter::ChunkWriter(int level)
    : c_(new Compressor{std::unique_ptr<libdeflate_compressor, FreeCompressor>(
          libdeflate_alloc_compressor(level))}) {
    if (!c_->c) throw CodecError("compress: out of memory allocating the gzip compressor");
}

ChunkWriter::~ChunkWriter() = default;

void ChunkWriter::append(std::span<const uint8_t> piece, bool last, Bytes& out) {
    // Each chunk is deflated alone (so its output depends on its bytes only), its last block
    // made a non-final one and followed by an empty stored block: the same bytes as zlib's full
    // flush, at libdeflate's density.
    Bytes& chunk = scratch_;
    chunk.resize(libdeflate_deflate_compress_bound(c_->c.get(), piece.size()));
    const size_t n = libdeflate_deflate_compress(c_->c.get(), piece.data(), piece.size(),
                                                 chunk.data(), chunk.size());
    if (n == 0) throw CodecError("compress: a chunk did not fit its bound");
    if (last) {
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
        return;
    }
    const LastBlock b = find_last_block({chunk.data(), n}, piece.size());
    chunk[b.header_bit / 8] &= static_cast<uint8_t>(~(1u << (b.header_bit % 8)));  // BFINAL
    // The stored block's three header bits are zero, then padding to the byte.
    const size_t bits = b.end_bit + 3;
    const size_t bytes = (bits + 7) / 8;
    chunk.resize(std::max(bytes, n));
    if (b.end_bit % 8) chunk[b.end_bit / 8] &= static_cast<uint8_t>((1u << (b.end_bit % 8)) - 1);
    for (size_t i = b.end_bit / 8 + (b.end_bit % 8 ? 1 : 0); i < bytes; ++i) chunk[i] = 0;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(bytes));
    out.insert(out.end(), {0x00, 0x00, 0xff, 0xff});
}

void append_trailer(std::span<const uint8_t> in, Bytes& out) {
    const uint32_t crc = libdeflate_crc32(0, in.data(), in.size());
    const auto size = static_cast<uint32_t>(in.size());
    for (const uint32_t v : {crc, size})
        for (int i = 0; i < 32; i += 8) out.push_back(static_cast<uint8_t>(v >> i));
}

Bytes compress_resynchronising(std::span<const uint8_t> in, int level) {
    ChunkWriter writer(level);
    std::vector<size_t> ends = resync_boundaries(in);
    ends.push_back(in.size());
    Bytes out(std::begin(resync_header), std::end(resync_header));
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        writer.append(in.subspan(start, ends[k] - start), k + 1 == ends.size(), out);
        start = ends[k];
    }
    append_trailer(in, out);
    out.shrink_to_fit();
    return out;
}

}  // namespace dlaunch::gzip
