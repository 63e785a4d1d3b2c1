#include "util/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "util/codec_error.h"

namespace dlaunch::gzip {

namespace {

// No deflate stream expands by more than this (a 258-byte match coded in two bits).
constexpr size_t kMaxRatio = 1032;
// Header (10) and trailer (8) of the smallest gzip member.
constexpr size_t kMinMember = 18;

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Allocating a compressor maps several hundred KiB; small payloads (manifests) would pay that
// on every call, so each thread keeps one.
libdeflate_compressor& compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, FreeCompressor> c;
    if (!c) {
        c.reset(libdeflate_alloc_compressor(level));
        if (!c) throw CodecError("compress: out of memory allocating the gzip compressor");
    }
    return *c;
}

libdeflate_decompressor& decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d;
    if (!d) {
        d.reset(libdeflate_alloc_decompressor());
        if (!d) throw CodecError("decompress: out of memory allocating the gzip decompressor");
    }
    return *d;
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The trailer's size is exact for the usual single member, so it sizes the first buffer; it is
// unchecked input, so it is capped by what the input can expand to and by the limit.
size_t first_capacity(std::span<const uint8_t> in, size_t limit) {
    const size_t hint = in.size() >= kMinMember ? le32(in.data() + in.size() - 4) : 0;
    const size_t bound = in.size() > std::numeric_limits<size_t>::max() / kMaxRatio
                             ? std::numeric_limits<size_t>::max()
                             : in.size() * kMaxRatio;
    return std::min({hint, bound, limit});
}

size_t grown(size_t cap, size_t limit) {
    if (cap > limit / 2) return limit;
    return std::min(std::max(cap * 2, size_t{64} << 10), limit);
}

}  // namespace

Bytes compress(std::span<const uint8_t> in) {
    libdeflate_compressor& c = compressor();
    Bytes out(libdeflate_gzip_compress_bound(&c, in.size()));
    const size_t n = libdeflate_gzip_compress(&c, in.data(), in.size(), out.data(), out.size());
    if (n == 0)
        throw CodecError("compress: the gzip stream of " + std::to_string(in.size()) +
                         " bytes did not fit its bound");
    out.resize(n);
    out.shrink_to_fit();
    return out;
}

size_t decompress_into(std::span<const uint8_t> in, size_t limit, Bytes& out) {
    libdeflate_decompressor& d = decompressor();
    // A buffer kept from an earlier call is used whole, as far as the limit allows. One too
    // small is replaced, not grown (its content is of no use), with room for the next content
    // of about this size.
    size_t cap = std::max(first_capacity(in, limit), std::min(out.size(), limit));
    if (out.size() < std::max<size_t>(cap, 1)) {
        const size_t room = out.empty() ? 0 : cap / 8;
        out = Bytes();
        out.resize(std::max<size_t>(cap + room, 1));
    }
    size_t in_pos = 0, out_pos = 0;
    for (;;) {
        size_t in_used = 0, out_used = 0;
        const libdeflate_result r =
            libdeflate_gzip_decompress_ex(&d, in.data() + in_pos, in.size() - in_pos,
                                          out.data() + out_pos, cap - out_pos, &in_used, &out_used);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
            if (cap >= limit)
                throw CodecError("decompress: the content of the gzip stream (" +
                                 std::to_string(in.size()) + " bytes) passes the limit of " +
                                 std::to_string(limit) + " bytes");
            cap = grown(cap, limit);
            if (out.size() < cap) out.resize(cap);
            continue;  // the member starts again in the larger buffer
        }
        if (r != LIBDEFLATE_SUCCESS) {
            if (in_pos == 0)
                throw CodecError("decompress: not a valid gzip stream (" +
                                 std::to_string(in.size()) + " bytes)");
            throw CodecError("decompress: the " + std::to_string(in.size() - in_pos) +
                             " bytes after the gzip member ending at offset " +
                             std::to_string(in_pos) + " are not a valid gzip member");
        }
        in_pos += in_used;
        out_pos += out_used;
        if (in_pos >= in.size()) break;
    }
    return out_pos;
}

Bytes decompress(std::span<const uint8_t> in, size_t limit) {
    Bytes out;
    const size_t n = decompress_into(in, limit, out);
    out.resize(n);
    // A hint larger than the content (several members, a forged trailer) leaves slack.
    if (out.capacity() - n > n / 8 + 4096) out.shrink_to_fit();
    return out;
}

}  // namespace dlaunch::gzip
