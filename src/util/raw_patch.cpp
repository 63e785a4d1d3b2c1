/*
 * Makes and applies patches between two encrypted gzip containers by diffing their decoded
 * content, and reads and writes the index lines that list such patches. A patch is a zstd
 * skippable frame naming the gzip encoder, followed by the frame from zpatch::make.
 * raw_patch::rebuild decrypts the old container, has read_chunks decode and split it, applies the
 * diff to the content, and lets write_chunks compress the result again, copying the packed bytes
 * of unchanged chunks. raw_patch::make builds the patch and then runs rebuild on it, so it returns
 * only a patch that gave the new container back exactly.
 */
#include "util/raw_patch.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "engine/chars.h"
#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip.h"
#include "util/gzip_resync.h"
#include "util/zpatch.h"

namespace dlaunch {

namespace {

// The five fields of a PatchLine, then the raw length and the encoder name.
constexpr size_t kFields = 7;

std::optional<RawPatchLine> parse(std::string_view line) {
    std::string_view f[kFields];
    size_t n = 0, at = 0;
    for (;;) {
        const size_t sp = line.find(' ', at);
        // Tested before the store, so an eighth field, even an empty one after a trailing space,
        // ends the parse instead of writing past f.
        if (n == kFields) return std::nullopt;  // a field too many
        f[n++] = line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
        if (sp == std::string_view::npos) break;
        at = sp + 1;
    }
    if (n != kFields) return std::nullopt;
    const auto length = PatchIndex::decimal(f[4]);
    const auto raw_length = PatchIndex::decimal(f[5]);
    if (f[0].empty() || !PatchIndex::is_md5(f[1]) || !PatchIndex::is_md5(f[2]) ||
        !PatchIndex::is_md5(f[3]) || !length || !raw_length || !RawPatchIndex::is_encoder(f[6]))
        return std::nullopt;
    // A name with a control character (a stray "\r" too) cannot be a manifest entry's.
    if (std::any_of(f[0].begin(), f[0].end(), chars::is_control)) return std::nullopt;
    return RawPatchLine{
        {std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), *length},
        *raw_length,
        std::string(f[6])};
}

// live is set only after inflateInit2 succeeds, so the destructor frees zlib's state on every way
// out, the throws in read_chunks included, and never touches a stream that was not set up.
struct Inflater {
    z_stream z{};
    bool live = false;
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

// A container's stream as the resynchronising writer cut it: the decoded content, and for each
// chunk where its compressed bytes end in the stream (the first starts after the header).
struct Chunks {
    Bytes content;
    std::vector<size_t> ends;         // in the content
    std::vector<size_t> packed_ends;  // in the stream
};

// Reads byte by byte, so neither alignment nor the host's byte order matters: 10 27 00 00 gives
// 0x2710, which is 10000. The bytes are widened to unsigned first, as shifting an int by 24 could
// reach its sign bit. The caller must make sure that four bytes are there.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Decodes the old container and finds its chunk ends in one pass. ends and packed_ends run in
// parallel: entry k closes chunk k in the content and in the stream, and entry k - 1 is where it
// starts.
Chunks read_chunks(std::span<const uint8_t> stream) {
    constexpr size_t head = sizeof gzip::resync_header;
    if (stream.size() < head + 8 ||
        !std::equal(std::begin(gzip::resync_header), std::end(gzip::resync_header), stream.begin()))
        throw CodecError("raw patch: the old container is not one of the resynchronising writer");
    // Where each block ends, in content and in stream bits: zlib stops at every block boundary
    // when asked (Z_BLOCK).
    struct Stop {
        size_t out;
        size_t bit;
    };
    std::vector<Stop> stops;
    Inflater s;
    if (inflateInit2(&s.z, -MAX_WBITS) != Z_OK)
        throw CodecError("raw patch: zlib could not start reading the old container");
    s.live = true;
    const std::span<const uint8_t> deflate = stream.subspan(head, stream.size() - head - 8);
    Chunks c;
    // A first guess of four times the packed size, at least 4096 bytes and at most the decode
    // limit: 100000 packed bytes start with 400000. The loop doubles it whenever it is full.
    c.content.resize(std::min(std::max<size_t>(deflate.size() * 4, 4096), Eutil::decode_limit));
    s.z.next_in = const_cast<Bytef*>(deflate.data());
    s.z.avail_in = static_cast<uInt>(deflate.size());
    size_t end_bit = 0;
    for (;;) {
        if (s.z.total_out == c.content.size()) {
            if (c.content.size() >= Eutil::decode_limit)
                throw CodecError("raw patch: the old container decodes past " +
                                 std::to_string(Eutil::decode_limit) + " bytes");
            c.content.resize(std::min(c.content.size() * 2, Eutil::decode_limit));
        }
        // Set again on each round, because the resize above may have moved the storage. total_out
        // carries the position across rounds.
        s.z.next_out = c.content.data() + s.z.total_out;
        s.z.avail_out = static_cast<uInt>(c.content.size() - s.z.total_out);
        const int rc = inflate(&s.z, Z_BLOCK);
        // The low six bits: what zlib holds of the input and has not used, which may be more
        // than a byte.
        const size_t bit = (deflate.size() - s.z.avail_in) * 8 - (s.z.data_type & 63);
        if (rc == Z_STREAM_END) {
            end_bit = bit;
            break;
        }
        // Z_BUF_ERROR means that zlib could make no progress. With output room left, it is the
        // input that ran out; with none left, the next round grows the buffer and goes on.
        if (rc == Z_BUF_ERROR && s.z.avail_out != 0)
            throw CodecError("raw patch: the old container's deflate data is cut short");
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw CodecError("raw patch: the old container's deflate data is damaged");
        // The end of the final block (64) is left out: the last chunk has no empty stored block
        // after it, and its end is added after the scan.
        if ((s.z.data_type & 128) && !(s.z.data_type & 64)) stops.push_back({s.z.total_out, bit});
    }
    c.content.resize(s.z.total_out);
    // Rounds up to whole bytes, as the final block may end inside one: an end at bit 80003 takes
    // 10001 bytes, which must be all there is before the trailer.
    if ((end_bit + 7) / 8 != deflate.size())
        throw CodecError("raw patch: bytes follow the old container's deflate data");
    const uint8_t* trailer = stream.data() + stream.size() - 8;
    // The trailer holds the length modulo 2^32, hence the cast.
    if (le32(trailer) != libdeflate_crc32(0, c.content.data(), c.content.size()) ||
        le32(trailer + 4) != static_cast<uint32_t>(c.content.size()))
        throw CodecError("raw patch: the old container's trailer does not match its content");
    // Each chunk but the last ends in an empty stored block: a byte-aligned stop after a block
    // that made nothing, the four bytes before it 00 00 ff ff. Read from the stream, not
    // recomputed from the content: a base the writer did not cut so gives a container that
    // fails its digest, which the publisher's own rebuild finds first.
    static constexpr uint8_t kSync[4] = {0, 0, 0xff, 0xff};
    for (size_t i = 1; i < stops.size(); ++i) {
        // Say a chunk's data ends at bit 80003. Three header bits and padding lead to bit 80008,
        // and the four length bytes to 80040, a multiple of 8 with no new output. packed is then
        // 10 + 10005 = 10015, and bytes 10011 to 10014 must be 00 00 ff ff.
        if (stops[i].out != stops[i - 1].out || stops[i].bit % 8) continue;
        const size_t packed = head + stops[i].bit / 8;
        if (packed < head + 4 || std::memcmp(stream.data() + packed - 4, kSync, 4))
            throw CodecError(
                "raw patch: the old container has an empty block that is no chunk end "
                "at byte " +
                std::to_string(packed));
        c.ends.push_back(stops[i].out);
        c.packed_ends.push_back(packed);
    }
    // Added without a condition, so there is at least one chunk, even for empty content. The
    // packed end stops short of the 8-byte trailer.
    c.ends.push_back(c.content.size());
    c.packed_ends.push_back(head + deflate.size());
    return c;
}

// CRC-32 in the low half, the size above it, and the top bit for a last chunk. That bit keeps the
// two kinds apart: a last chunk's packed bytes carry the final block, while those of the others
// end in an empty stored block, so one cannot stand in for the other.
uint64_t chunk_key(std::span<const uint8_t> b, bool last) {
    return uint64_t{libdeflate_crc32(0, b.data(), b.size())} | uint64_t{b.size()} << 32 |
           (last ? uint64_t{1} << 63 : 0);
}

// The resynchronising stream of `content`, with the compressed bytes of the old stream's
// chunks wherever a chunk is byte for byte one of them (and last only where that was last).
Bytes write_chunks(std::span<const uint8_t> content, const Chunks& old,
                   std::span<const uint8_t> old_stream) {
    std::unordered_multimap<uint64_t, size_t> known;
    for (size_t k = 0; k < old.ends.size(); ++k) {
        const size_t start = k ? old.ends[k - 1] : 0;
        known.emplace(chunk_key(std::span(old.content).subspan(start, old.ends[k] - start),
                                k + 1 == old.ends.size()),
                      k);
    }
    // The same cutting rule as compress_resynchronising uses. Different boundaries here would give
    // a different stream even for equal content.
    std::vector<size_t> ends = gzip::resync_boundaries(content);
    ends.push_back(content.size());
    Bytes out(std::begin(gzip::resync_header), std::end(gzip::resync_header));
    out.reserve(old_stream.size() + old_stream.size() / 8);
    std::optional<gzip::ChunkWriter> writer;
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        const std::span<const uint8_t> piece = content.subspan(start, ends[k] - start);
        start = ends[k];
        const bool last = k + 1 == ends.size();
        const auto [lo, hi] = known.equal_range(chunk_key(piece, last));
        // Equal keys only suggest a match, as two chunks can share a CRC-32, so the bytes are
        // compared too. The key includes the size, so the old chunk is as long as the piece and
        // the comparison stays inside it.
        const auto same = std::find_if(lo, hi, [&](const auto& e) {
            const size_t from = e.second ? old.ends[e.second - 1] : 0;
            return std::equal(piece.begin(), piece.end(), old.content.begin() + from);
        });
        if (same != hi) {
            const size_t k_old = same->second;
            // Old chunk 2 lies between packed_ends[1] and packed_ends[2]; chunk 0 starts right
            // after the gzip header. The copied range includes the chunk's closing empty stored
            // block, so the next chunk can follow directly.
            const size_t from = k_old ? old.packed_ends[k_old - 1] : sizeof gzip::resync_header;
            out.insert(out.end(), old_stream.begin() + static_cast<ptrdiff_t>(from),
                       old_stream.begin() + static_cast<ptrdiff_t>(old.packed_ends[k_old]));
            continue;
        }
        // The compressor is allocated at the first chunk that has no match, so a stream made up of
        // old chunks alone needs none.
        if (!writer) writer.emplace();
        writer->append(piece, last, out);
    }
    // Computed over the whole new content, since reused chunks say nothing about the checksum of
    // the total.
    gzip::append_trailer(content, out);
    return out;
}

// A skippable frame opens with a 4-byte magic number and a 4-byte payload size, both
// little-endian.
constexpr size_t kSkippableHead = 8;

void put_le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 32; i += 8) out.push_back(static_cast<uint8_t>(v >> i));
}

}  // namespace

std::string RawPatchLine::file_name() const {
    return patch.name + "_" + patch.from_md5 + "_" + patch.to_md5 + RawPatchIndex::extension;
}

// No space or control character passes, so a name can stand as the last field of an index line and
// be quoted in an error message.
bool RawPatchIndex::is_encoder(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

std::vector<RawPatchLine> RawPatchIndex::read(std::span<const uint8_t> bytes, size_t& skipped) {
    return PatchIndex::read_lines<RawPatchLine>(bytes, skipped, parse);
}

std::string RawPatchIndex::write(const std::vector<RawPatchLine>& lines) {
    std::string out;
    for (const RawPatchLine& r : lines) {
        const PatchLine& l = r.patch;
        out += l.name + " " + l.from_md5 + " " + l.to_md5 + " " + l.patch_md5 + " " +
               std::to_string(l.length) + " " + std::to_string(r.raw_length) + " " + r.encoder +
               "\n";
    }
    return out;
}

namespace raw_patch {

Bytes rebuild(std::span<const uint8_t> from, std::span<const uint8_t> patch, uint64_t raw_length,
              const Cdes* cd);

Header read_header(std::span<const uint8_t> patch) {
    if (patch.size() < kSkippableHead || le32(patch.data()) != ZSTD_MAGIC_SKIPPABLE_START)
        throw CodecError("raw patch: no encoder frame at its start (" +
                         std::to_string(patch.size()) + " bytes)");
    const uint32_t n = le32(patch.data() + 4);
    // The view is cut to the bytes present, and the size test below catches the cut: a stated size
    // of 1000 in a 50-byte patch leaves 42 bytes, which is not 1000.
    const std::string_view encoder(reinterpret_cast<const char*>(patch.data()) + kSkippableHead,
                                   std::min<size_t>(n, patch.size() - kSkippableHead));
    if (encoder.size() != n || !RawPatchIndex::is_encoder(encoder))
        throw CodecError("raw patch: its encoder frame does not name an encoder");
    const std::span<const uint8_t> frame = patch.subspan(kSkippableHead + n);
    const unsigned long long length = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (length == ZSTD_CONTENTSIZE_UNKNOWN || length == ZSTD_CONTENTSIZE_ERROR)
        throw CodecError("raw patch: its zstd frame does not state the module's length");
    return {std::string(encoder), length};
}

Made make(std::span<const uint8_t> from, std::span<const uint8_t> to, const Cdes* cd, int level) {
    const Bytes old_stream = Eutil::decrypt(from, cd);
    const Chunks old = read_chunks(old_stream);
    const Bytes content = gzip::decompress(Eutil::decrypt(to, cd), Eutil::decode_limit);
    const std::string_view encoder = gzip::resync_encoder();
    Made m{{}, content.size()};
    put_le32(m.patch, ZSTD_MAGIC_SKIPPABLE_START);
    put_le32(m.patch, static_cast<uint32_t>(encoder.size()));
    m.patch.insert(m.patch.end(), encoder.begin(), encoder.end());
    const Bytes frame = zpatch::make(old.content, content, level);
    m.patch.insert(m.patch.end(), frame.begin(), frame.end());
    // What a device does, from the patch file on.
    const Bytes again = rebuild(from, m.patch, m.raw_length, cd);
    // Compares the lengths as well as the bytes, so a rebuild that is merely a prefix of the
    // container fails too.
    if (!std::equal(again.begin(), again.end(), to.begin(), to.end()))
        throw CodecError("raw patch: the rebuild does not give the container byte for byte (" +
                         std::to_string(again.size()) + " bytes for " + std::to_string(to.size()) +
                         "): it was not written by " + gzip::resync_encoder());
    return m;
}

Bytes rebuild(std::span<const uint8_t> from, std::span<const uint8_t> patch, uint64_t raw_length,
              const Cdes* cd) {
    // Checked before any decoding starts, so an excessive length from the caller costs no work.
    if (raw_length > Eutil::decode_limit)
        throw CodecError("raw patch: a module of " + std::to_string(raw_length) +
                         " bytes passes the decode limit");
    const Header h = read_header(patch);
    // Chunks without a match are compressed anew, and another library version, level or chunk rule
    // may give other bytes for the same content. The test comes before the costly decrypting and
    // decoding.
    if (h.encoder != gzip::resync_encoder())
        throw CodecError("raw patch: it needs the encoder " + h.encoder + ", this build has " +
                         gzip::resync_encoder());
    const Bytes old_stream = Eutil::decrypt(from, cd);
    const Chunks old = read_chunks(old_stream);
    Bytes content;
    try {
        // Steps over the encoder frame. read_header has checked that the frame's stated size
        // equals the name's length, so this offset is where the zstd frame starts.
        content = zpatch::apply(old.content, patch.subspan(kSkippableHead + h.encoder.size()),
                                static_cast<size_t>(raw_length));
    } catch (const CodecError& e) {
        throw CodecError(std::string("raw patch: ") + e.what());
    }
    return Eutil::encrypt(write_chunks(content, old, old_stream), cd);
}

}  // namespace raw_patch
}  // namespace dlaunch
