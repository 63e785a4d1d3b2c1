#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/chars.h"
#include "engine/files.h"
#include "util/codec_error.h"
#include "util/eutil.h"
#include "util/gzip.h"

#if !defined(DLAUNCH_KEY) || !defined(DLAUNCH_CIV)
#error "DLAUNCH_KEY and DLAUNCH_CIV must be defined by the build"
#endif
static_assert(sizeof(DLAUNCH_KEY) == 8 + 1, "DLAUNCH_KEY must be 8 ASCII characters");
static_assert(sizeof(DLAUNCH_CIV) == 16 + 1, "DLAUNCH_CIV must be 16 ASCII characters");

namespace dlaunch {

std::shared_ptr<Cdes> Eutil::_cdkey;
size_t Eutil::decode_limit = size_t{1} << 30;

namespace {

// The scrambler XORs key byte k into byte k * step of a run, so its pattern repeats every
// step * key-length bytes. Rather than walking the bytes one by one, the pattern is laid out as
// a mask and XORed block-wise, which the compiler turns into vector code.
constexpr size_t kChunk = 64;      // fixed trip count of the inner loop, so it vectorises
constexpr size_t kMaskMax = 4096;  // longer patterns (huge steps or keys) are walked sparsely

// x86-64 builds carry an AVX2 copy of the two kernels, picked at load time. Not under
// ThreadSanitizer: the picker is an ifunc resolver, run by the dynamic loader before the
// sanitizer's runtime is up, and instrumented code cannot run there.
#if defined(__SANITIZE_THREAD__)
#define DLAUNCH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DLAUNCH_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && \
    !defined(DLAUNCH_THREAD_SANITIZER)
#define DLAUNCH_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define DLAUNCH_VECTOR_CLONES
#endif

// The two kernels: d[j] ^= mask[j % mask_len] in place, and d[j] = s[j] ^ mask[j % mask_len]
// between separate arrays. Apart, so neither has to allow for its arrays overlapping.
DLAUNCH_VECTOR_CLONES
void xor_in_place(uint8_t* __restrict d, size_t n, const uint8_t* __restrict mask,
                  size_t mask_len) {
    for (size_t j = 0; j < n; j += mask_len) {
        const size_t len = std::min(mask_len, n - j);
        uint8_t* __restrict p = d + j;
        size_t t = 0;
        for (; t + kChunk <= len; t += kChunk)
            for (size_t i = 0; i < kChunk; ++i) p[t + i] ^= mask[t + i];
        for (; t < len; ++t) p[t] ^= mask[t];
    }
}

DLAUNCH_VECTOR_CLONES
void xor_copy(const uint8_t* __restrict s, uint8_t* __restrict d, size_t n,
              const uint8_t* __restrict mask, size_t mask_len) {
    for (size_t j = 0; j < n; j += mask_len) {
        const size_t len = std::min(mask_len, n - j);
        const uint8_t* __restrict a = s + j;
        uint8_t* __restrict p = d + j;
        size_t t = 0;
        for (; t + kChunk <= len; t += kChunk)
            for (size_t i = 0; i < kChunk; ++i) p[t + i] = a[t + i] ^ mask[t + i];
        for (; t < len; ++t) p[t] = a[t] ^ mask[t];
    }
}

class Scrambler {
  public:
    // For runs of up to n bytes with key byte 0 at the first byte. key is not empty.
    Scrambler(std::span<const uint8_t> key, size_t step, size_t n) : key_(key), step_(step) {
        if (step > kMaskMax || key.size() > kMaskMax / step) return;  // sparse
        const size_t period = step * key.size();
        // A mask that is a whole number of chunks keeps the scalar tail out of the loop.
        const size_t unit = std::lcm(period, kChunk);
        const size_t base = unit <= kMaskMax ? unit : period;
        mask_len_ = base * (kMaskMax / base);
        const size_t build = std::min(mask_len_, n);
        std::fill_n(mask_.begin(), build, uint8_t{0});
        for (size_t j = 0, k = 0; j < build; j += step) {
            mask_[j] = key[k];
            if (++k == key.size()) k = 0;
        }
    }

    // dst[j] = src[j] ^ (j % step ? 0 : key[j / step % key size]) for j < n. src is dst or
    // does not overlap it.
    void apply(const uint8_t* src, uint8_t* dst, size_t n) const {
        if (!mask_len_)
            apply_sparse(src, dst, n);
        else if (src == dst)
            xor_in_place(dst, n, mask_.data(), mask_len_);
        else
            xor_copy(src, dst, n, mask_.data(), mask_len_);
    }

  private:
    void apply_sparse(const uint8_t* src, uint8_t* dst, size_t n) const {
        if (src != dst) std::copy(src, src + n, dst);
        for (size_t j = 0, k = 0; j < n; j += step_) {
            dst[j] ^= key_[k];
            if (++k == key_.size()) k = 0;
        }
    }

    std::span<const uint8_t> key_;
    size_t step_;
    size_t mask_len_ = 0;  // 0: sparse
    std::array<uint8_t, kMaskMax> mask_;
};

std::string index_error(int64_t i, size_t src, size_t dst) {
    return "mima: index " + std::to_string(i) + " is out of range (source " + std::to_string(src) +
           " bytes, destination " + std::to_string(dst) + " bytes)";
}

// The key of a codec call: the pair's own, else the global pair's, held for the call.
struct CallKey {
    std::shared_ptr<Cdes> hold;
    std::span<const uint8_t> key;
};

CallKey call_key(const Cdes* cd, std::shared_ptr<Cdes> (*global)()) {
    if (cd && cd->key) return {nullptr, *cd->key};
    CallKey k{global(), {}};
    if (k.hold->key) k.key = *k.hold->key;
    return k;
}

void scramble_in_place(Bytes& b, std::span<const uint8_t> key) {
    if (b.empty()) return;
    if (key.empty()) throw std::out_of_range("encrypt: the key is empty");
    Scrambler(key, 3, b.size()).apply(b.data(), b.data(), b.size());
}

// A copy of b with every third byte scrambled.
Bytes scrambled_copy(std::span<const uint8_t> b, std::span<const uint8_t> key) {
    Bytes out(b.begin(), b.end());
    scramble_in_place(out, key);
    return out;
}

std::string hex(const uint8_t* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

std::array<uint8_t, 16> md5_digest(std::span<const uint8_t> b) {
    std::array<uint8_t, 16> md{};
    unsigned int n = 0;
    if (EVP_Digest(b.data(), b.size(), md.data(), &n, EVP_md5(), nullptr) != 1 || n != md.size())
        throw CodecError("md5: the OpenSSL digest of " + std::to_string(b.size()) +
                         " bytes failed");
    return md;
}

std::span<const uint8_t> utf8(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view Eutil::default_key() {
    return DLAUNCH_KEY;
}

std::string_view Eutil::default_civ() {
    return DLAUNCH_CIV;
}

std::shared_ptr<Cdes> Eutil::setCD_key(std::string_view key, std::string_view civ,
                                       std::shared_ptr<Cdes> cd) {
    if (!cd) cd = std::make_shared<Cdes>();
    cd->key = Bytes(key.begin(), key.end());
    cd->civ = Bytes(civ.begin(), civ.end());
    return cd;
}

void Eutil::setCD_key_g(std::string_view key, std::string_view civ) {
    if (!_cdkey) _cdkey = std::make_shared<Cdes>();
    setCD_key(key, civ, _cdkey);
}

std::shared_ptr<Cdes> Eutil::get_cdkey() {
    if (_cdkey) return _cdkey;
    return setCD_key(default_key(), default_civ());
}

void Eutil::mima(const Bytes& src, const Bytes* key, Bytes& dst, int32_t startIndex,
                 int32_t endIndex, int32_t off) {
    std::shared_ptr<Cdes> pair;  // keeps a default pair alive for the call
    if (!key) {
        pair = get_cdkey();
        if (pair->key) key = &*pair->key;
    }
    const bool same = &src == &dst;
    if (!same && src.size() < dst.size())
        throw std::out_of_range("mima: the source (" + std::to_string(src.size()) +
                                " bytes) is shorter than the destination (" +
                                std::to_string(dst.size()) + " bytes)");
    const int64_t start = startIndex, end = endIndex;
    const int64_t step = off >= 2 ? off : 1;
    // The positions below `reach` exist in both arrays: [start, reach) is scrambled. The loop's
    // first position at or past it, when still below end, is the failing index; everything
    // before it is scrambled first.
    const int64_t reach = std::min<int64_t>(end, static_cast<int64_t>(dst.size()));
    const bool run = start >= 0 && start < reach;
    const int64_t first_out = run ? start + (reach - start + step - 1) / step * step : start;
    const bool fails = start < end && first_out < end;
    const bool empty_key = !key || key->empty();
    const bool scramble = run && !empty_key;
    if (!same) {
        // The untouched parts are copied here; the run is copied while it is scrambled.
        const auto a = static_cast<ptrdiff_t>(scramble ? start : 0);
        const auto z = static_cast<ptrdiff_t>(scramble ? reach : 0);
        std::copy(src.begin(), src.begin() + a, dst.begin());
        std::copy(src.begin() + z, src.begin() + static_cast<ptrdiff_t>(dst.size()),
                  dst.begin() + z);
    }
    if (start >= end) return;
    if (empty_key) throw std::out_of_range("mima: the key is empty");
    if (run) {
        const auto n = static_cast<size_t>(reach - start);
        Scrambler(*key, static_cast<size_t>(step), n)
            .apply(src.data() + start, dst.data() + start, n);
    }
    if (fails) throw std::out_of_range(index_error(first_out, src.size(), dst.size()));
}

Bytes Eutil::encrypt(std::span<const uint8_t> b, const Cdes* cd) {
    return decrypt(b, cd);
}

Bytes Eutil::decrypt(std::span<const uint8_t> b, const Cdes* cd) {
    return scrambled_copy(b, call_key(cd, &get_cdkey).key);
}

const int32_t* Eutil::record_level = nullptr;

bool Eutil::timing_records() {
    return record_level != nullptr && *record_level > 0;
}

Bytes Eutil::compress(std::span<const uint8_t> b) {
    const int64_t t0 = getCurrentMS();
    Bytes out = gzip::compress(b);
    const int64_t ms = getCurrentMS() - t0;
    if (timing_records() && ms > 10) log2assert(true, "compress耗时", ms, "b.length=", out.size());
    return out;
}

Bytes Eutil::decompress(std::span<const uint8_t> b) {
    const int64_t t0 = getCurrentMS();
    Bytes out = gzip::decompress(b, decode_limit);
    decompress_record(getCurrentMS() - t0, out.size());
    return out;
}

void Eutil::decompress_record(int64_t ms, size_t length) {
    if (timing_records() && ms > 10) log2assert(true, "decompress耗时", ms, "b.length=", length);
}

Bytes Eutil::byte_encode(std::span<const uint8_t> b, const Cdes* cd) {
    // The gzip stream is ours, so it is scrambled in place rather than copied by encrypt.
    Bytes g = compress(b);
    scramble_in_place(g, call_key(cd, &get_cdkey).key);
    return g;
}

Bytes Eutil::byte_decode(std::span<const uint8_t> b, const Cdes* cd) {
    // The unscrambled stream lives only until it is decompressed, so it goes into a buffer the
    // thread keeps (unless it is large): no allocation, and one pass copies and unscrambles.
    constexpr size_t kKeep = size_t{8} << 20;
    thread_local Bytes kept;
    Bytes large;
    return decompress(decrypt_into(b, b.size() <= kKeep ? kept : large, cd));
}

std::span<const uint8_t> Eutil::decrypt_into(std::span<const uint8_t> b, Bytes& into,
                                             const Cdes* cd) {
    const CallKey k = call_key(cd, &get_cdkey);
    if (b.empty()) return b;
    if (k.key.empty()) throw std::out_of_range("decrypt: the key is empty");
    if (into.size() < b.size()) {
        // Replaced, not grown (the old content is of no use); a reused buffer gets room to
        // spare, so the next stream of about this size fits.
        const size_t room = into.empty() ? 0 : b.size() / 8;
        into = Bytes();
        into.resize(b.size() + room);
    }
    Scrambler(k.key, 3, b.size()).apply(b.data(), into.data(), b.size());
    return {into.data(), b.size()};
}

void Eutil::decrypt_in_place(std::span<uint8_t> b, const Cdes* cd) {
    const CallKey k = call_key(cd, &get_cdkey);
    if (b.empty()) return;
    if (k.key.empty()) throw std::out_of_range("decrypt: the key is empty");
    Scrambler(k.key, 3, b.size()).apply(b.data(), b.data(), b.size());
}

std::string Eutil::md5(std::string_view s) {
    return md5_p(s, 32);
}

std::string Eutil::md5_p(std::string_view s, int32_t len) {
    return md5_bytes_p(utf8(s), len);
}

std::string Eutil::md5_bytes(std::span<const uint8_t> b) {
    return md5_bytes_p(b, 32);
}

std::string Eutil::sha256_bytes(std::span<const uint8_t> b) {
    std::array<uint8_t, 32> md{};
    unsigned int n = 0;
    if (EVP_Digest(b.data(), b.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != md.size())
        throw CodecError("sha256: the OpenSSL digest of " + std::to_string(b.size()) +
                         " bytes failed");
    return hex(md.data(), md.size());
}

std::string Eutil::md5_bytes_p(std::span<const uint8_t> b, int32_t len) {
    const int32_t n = len / 2;
    if (n > 16)
        throw std::out_of_range("md5_bytes_p: len " + std::to_string(len) +
                                " asks for more than the 16 digest bytes");
    if (n <= 0) return {};
    return hex(md5_digest(b).data(), static_cast<size_t>(n));
}

bool Eutil::same_digest(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return !a.empty() && a.size() == b.size() && std::all_of(a.begin(), a.end(), chars::is_hex) &&
           std::all_of(b.begin(), b.end(), chars::is_hex) &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Eutil::md5file(const std::string& file) {
    try {
        auto& fs = engine::files();
        if (!fs.is_file(file)) return {};
        return md5_bytes(fs.read(file));
    } catch (const std::exception& e) {
        std::string what = file;
        what += '\n';
        text_form::append(what, e);
        logError(what);
        return {};
    }
}

std::string Eutil::base64(std::string_view s) {
    return base64_bytes(utf8(s));
}

std::string Eutil::base64_bytes(std::span<const uint8_t> b) {
    // EVP_EncodeBlock takes an int length, so long inputs go in pieces of whole 3-byte groups.
    constexpr size_t kPiece = size_t{3} << 28;
    std::string out((b.size() + 2) / 3 * 4 + 1, '\0');
    size_t o = 0;
    for (size_t i = 0; i < b.size(); i += kPiece) {
        const size_t n = std::min(kPiece, b.size() - i);
        o += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                                                 b.data() + i, static_cast<int>(n)));
    }
    out.resize(o);
    return out;
}

Bytes Eutil::byte_copy(std::span<const uint8_t> src, int32_t offset) {
    if (offset < 0) throw std::out_of_range("byte_copy: negative offset " + std::to_string(offset));
    Bytes out;
    out.reserve(static_cast<size_t>(offset) + src.size());
    out.resize(static_cast<size_t>(offset));
    out.insert(out.end(), src.begin(), src.end());
    return out;
}

}  // namespace dlaunch
