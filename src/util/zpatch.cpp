#include "util/zpatch.h"

#define ZSTD_STATIC_LINKING_ONLY  // for ZSTD_WINDOWLOG_MIN and _MAX
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "util/codec_error.h"
#include "util/eutil.h"

namespace dlaunch::zpatch {

namespace {

// Deleters for std::unique_ptr, so that a context is also freed when check() throws halfway
// through.
struct FreeC {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The window must reach from the end of the new stream back over the whole prefix; the decoder
// allows exactly what the encoder could have asked for these sizes, and no more.
int window_log(size_t prefix, size_t content) {
    // For a prefix of 3000000 bytes and a content of 1000000, 2^21 is 2097152 and too short, so
    // the result is 22. Past the largest window zstd allows, the log stays at that maximum.
    const size_t reach = prefix + content;
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (size_t{1} << log) < reach) ++log;
    return log;
}

void check(size_t rc, const char* what) {
    if (ZSTD_isError(rc))
        throw CodecError(std::string("zpatch: ") + what + ": " + ZSTD_getErrorName(rc));
}

}  // namespace

Bytes make(std::span<const uint8_t> from, std::span<const uint8_t> to, int level) {
    std::unique_ptr<ZSTD_CCtx, FreeC> c(ZSTD_createCCtx());
    if (!c) throw CodecError("zpatch: out of memory starting zstd");
    check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level), "level");
    check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1), "long matching");
    check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, window_log(from.size(), to.size())),
          "window");
    check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1), "checksum");
    // apply() refuses a frame that does not state its content size.
    check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1), "content size");
    // zstd keeps a reference, not a copy, and uses it for the next frame only, so `from` must stay
    // alive until the compression below is done.
    check(ZSTD_CCtx_refPrefix(c.get(), from.data(), from.size()), "prefix");
    Bytes out(ZSTD_compressBound(to.size()));
    const size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), to.data(), to.size());
    check(n, "compress");
    out.resize(n);
    out.shrink_to_fit();
    return out;
}

Bytes apply(std::span<const uint8_t> from, std::span<const uint8_t> patch, size_t length) {
    ZSTD_frameHeader h{};
    const size_t head = ZSTD_getFrameHeader(&h, patch.data(), patch.size());
    if (ZSTD_isError(head) || head != 0 || h.frameType != ZSTD_frame)
        throw CodecError("zpatch: not a zstd frame (" + std::to_string(patch.size()) + " bytes)");
    if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || h.frameContentSize != length)
        throw CodecError("zpatch: the patch makes " +
                         (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                              ? std::string("an unstated length")
                              : std::to_string(h.frameContentSize) + " bytes") +
                         ", not " + std::to_string(length));
    // Without it a damaged patch would be found only by the caller's digest.
    if (!h.checksumFlag) throw CodecError("zpatch: the patch has no checksum");
    // Read from the header: zstd keeps ZSTD_d_windowLogMax only in streaming, and even there
    // skips it when the whole frame and its output are at hand, as they are here.
    const uint64_t window = uint64_t{1} << window_log(from.size(), length);
    if (h.windowSize > window)
        throw CodecError("zpatch: the patch's window of " + std::to_string(h.windowSize) +
                         " bytes passes the " + std::to_string(window) + " its sizes need");
    const size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
    check(frame, "frame");
    if (frame != patch.size())
        throw CodecError("zpatch: " + std::to_string(patch.size() - frame) +
                         " bytes follow the patch's frame");
    std::unique_ptr<ZSTD_DCtx, FreeD> d(ZSTD_createDCtx());
    if (!d) throw CodecError("zpatch: out of memory starting zstd");
    check(ZSTD_DCtx_refPrefix(d.get(), from.data(), from.size()), "prefix");
    // Decoded into exactly `length` bytes: blocks that make more fail, nothing grows.
    Bytes out(std::max<size_t>(length, 1));
    const size_t n = ZSTD_decompressDCtx(d.get(), out.data(), length, patch.data(), patch.size());
    check(n, "apply");
    if (n != length)
        throw CodecError("zpatch: the patch made " + std::to_string(n) + " bytes, not " +
                         std::to_string(length));
    out.resize(length);
    return out;
}

Bytes make_between_containers(std::span<const uint8_t> from, std::span<const uint8_t> to,
                              const Cdes* cd, int level) {
    return make(Eutil::decrypt(from, cd), Eutil::decrypt(to, cd), level);
}

Bytes rebuild_container(std::span<const uint8_t> from, std::span<const uint8_t> patch,
                        size_t length, const Cdes* cd) {
    // The decrypted temporary lives to the end of this statement, which is enough because apply()
    // keeps no reference to it. `length` is tested against the stream, before encryption.
    const Bytes stream = apply(Eutil::decrypt(from, cd), patch, length);
    return Eutil::encrypt(stream, cd);
}

}  // namespace dlaunch::zpatch
