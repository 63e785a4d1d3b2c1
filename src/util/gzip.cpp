#include "util/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "util/codec_error.h"

namespace dlaunch::gzip {

namespace {

// The trailer's size field is believed for the first buffer up to this many times the input:
// the content of the files the system handles is a few times their stream, and a forged field
// then costs little.
constexpr size_t kTrustRatio = 16;
// Header (10) and trailer (8) of the smallest gzip member.
constexpr size_t kMinMember = 18;
// The spare room a reused buffer gets when it is replaced, so the next content of about this
// size fits: an eighth, at most this much.
constexpr size_t kMaxRoom = size_t{16} << 20;
// What the counting pass inflates into and forgets.
constexpr size_t kSink = size_t{256} << 10;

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
// unchecked input, so it is believed only up to kTrustRatio times the input and the limit.
size_t trusted_size(std::span<const uint8_t> in, size_t limit) {
    const size_t hint = in.size() >= kMinMember ? le32(in.data() + in.size() - 4) : 0;
    const size_t bound = in.size() > std::numeric_limits<size_t>::max() / kTrustRatio
                             ? std::numeric_limits<size_t>::max()
                             : in.size() * kTrustRatio;
    return std::min({hint, bound, limit});
}

[[noreturn]] void invalid(std::span<const uint8_t> in, size_t member_start) {
    if (member_start == 0)
        throw CodecError("decompress: not a valid gzip stream (" + std::to_string(in.size()) +
                         " bytes)");
    throw CodecError("decompress: the " + std::to_string(in.size() - member_start) +
                     " bytes after the gzip member ending at offset " +
                     std::to_string(member_start) + " are not a valid gzip member");
}

[[noreturn]] void over_limit(std::span<const uint8_t> in, size_t limit) {
    throw CodecError("decompress: the content of the gzip stream (" + std::to_string(in.size()) +
                     " bytes) passes the limit of " + std::to_string(limit) + " bytes");
}

// How far a pass over the members got: the input and output of the members it completed.
struct Pass {
    libdeflate_result result;
    size_t in_done, out_done;
};

// Decodes member after member into out[0, cap) until the input ends or one fails.
Pass decode_members(std::span<const uint8_t> in, uint8_t* out, size_t cap) {
    libdeflate_decompressor& d = decompressor();
    Pass p{LIBDEFLATE_SUCCESS, 0, 0};
    do {
        size_t in_used = 0, out_used = 0;
        p.result =
            libdeflate_gzip_decompress_ex(&d, in.data() + p.in_done, in.size() - p.in_done,
                                          out + p.out_done, cap - p.out_done, &in_used, &out_used);
        if (p.result != LIBDEFLATE_SUCCESS) return p;
        p.in_done += in_used;
        p.out_done += out_used;
    } while (p.in_done < in.size());
    return p;
}

struct ZStream {
    z_stream z{};
    bool live = false;
    ~ZStream() {
        if (live) inflateEnd(&z);
    }
};

// The length of the content of the members from in[start] on, found by inflating them into a
// small buffer that is overwritten: nothing of the content is kept. Throws as decompress does,
// for a content longer than `room` too.
size_t count_content(std::span<const uint8_t> in, size_t start, size_t room, size_t limit) {
    ZStream s;
    if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK)
        throw CodecError("decompress: out of memory starting zlib");
    s.live = true;
    const std::unique_ptr<uint8_t[]> sink(new uint8_t[kSink]);
    size_t member = start, pos = start, total = 0;
    for (;;) {
        if (s.z.avail_in == 0) {
            s.z.next_in = const_cast<Bytef*>(in.data() + pos);
            s.z.avail_in = static_cast<uInt>(
                std::min<size_t>(in.size() - pos, std::numeric_limits<uInt>::max()));
        }
        s.z.next_out = sink.get();
        s.z.avail_out = static_cast<uInt>(kSink);
        const uInt had = s.z.avail_in;
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        pos += had - s.z.avail_in;
        total += kSink - s.z.avail_out;
        if (total > room) over_limit(in, limit);
        if (rc == Z_STREAM_END) {
            if (pos == in.size()) return total;
            member = pos;
            inflateReset(&s.z);
        } else if (rc != Z_OK || (pos == in.size() && s.z.avail_out != 0)) {
            // A damaged member, or one that the input ends inside.
            invalid(in, member);
        }
    }
}

// Makes out hold at least `cap` bytes (one at least, so its data is never null). One too small
// is replaced, not grown: its content is of no use, and it is freed before the new one is made.
// A buffer the caller reuses gets room to spare.
void make_room(Bytes& out, size_t cap, bool reused) {
    cap = std::max<size_t>(cap, 1);
    if (out.size() >= cap) return;
    const size_t room = reused ? std::min(cap / 8, kMaxRoom) : 0;
    out = Bytes();
    out.resize(cap + room);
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
    // A buffer kept from an earlier call is used whole, as far as the limit allows.
    const bool reused = !out.empty();
    size_t cap = std::max(trusted_size(in, limit), std::min(out.size(), limit));
    // Up to three passes, each into a buffer made for it: the trusted size; the members that
    // fitted plus the trailer's size for the rest (the next of two members); and the exact
    // length, learnt by counting. No buffer is grown by copying, so none is held twice.
    for (int pass = 0;; ++pass) {
        make_room(out, cap, reused);
        const Pass p = decode_members(in, out.data(), cap);
        if (p.result == LIBDEFLATE_SUCCESS) return p.out_done;
        if (p.result != LIBDEFLATE_INSUFFICIENT_SPACE || pass == 2) invalid(in, p.in_done);
        if (cap >= limit) over_limit(in, limit);
        const size_t rest =
            std::min(trusted_size(in.subspan(p.in_done), limit), limit - p.out_done);
        if (pass == 0 && p.out_done + rest > cap) {
            cap = p.out_done + rest;
        } else {
            cap = p.out_done + count_content(in, p.in_done, limit - p.out_done, limit);
            pass = 1;
        }
    }
}

Bytes decompress(std::span<const uint8_t> in, size_t limit) {
    Bytes out;
    const size_t n = decompress_into(in, limit, out);
    // A size field larger than the content leaves room to spare, at most the trusted size, which
    // is not worth a copy to give back.
    out.resize(n);
    return out;
}

}  // namespace dlaunch::gzip
