// The byte codecs against their anchors, measured in the same run on the same buffers:
// byte_decode / byte_encode against raw libdeflate gunzip / gzip of the same stream at the same
// level, md5_bytes against OpenSSL MD5 alone, the XOR pass against memcpy of the same bytes.
// The machines are shared and noisy, so the goals are ratios, printed in a table at the end.
#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "paired_bench.h"
#include "util/eutil.h"
#include "util/gzip.h"

namespace {

using dlaunch::Bytes;
using dlaunch::Eutil;
using dlaunch::bench::paired;

// A deterministic stand-in for a downloaded module: source-like text (identifiers drawn with a
// skewed frequency, keywords, numbers, indentation) interleaved with binary tables (growing
// ids and offsets, small type codes, a few noisy bytes), in 64 KiB runs.
Bytes make_payload(size_t n) {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> words;
    static const char* syllables[] = {"ka",  "ren", "to", "shi", "mo", "ra", "get", "set", "hp",
                                      "map", "npc", "sk", "buf", "id", "lv", "ex",  "on",  "at"};
    for (int i = 0; i < 1500; ++i) {
        std::string w;
        const int parts = 1 + static_cast<int>(next() % 3);
        for (int p = 0; p < parts; ++p) w += syllables[next() % std::size(syllables)];
        if (next() % 4 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        words.push_back(w);
    }
    static const char* keywords[] = {"public ", "static ", "void ", "int ",  "return ", "if (",
                                     "else ",   "for (",   "new ",  "this.", "null",    "true"};
    static const char* punct[] = {" = ", "(", ");\n", ") {\n", "}\n", ", ", ".", " + ", ";\n"};
    Bytes out;
    out.reserve(n);
    std::vector<std::string> recent(32, "\n");
    uint32_t id = 1000, offset = 0;
    while (out.size() < n) {
        const size_t run_end = std::min(n, out.size() + (64 << 10));
        const bool text = next() % 5 < 3;
        while (out.size() < run_end) {
            if (text) {
                std::string line;
                if (next() % 5 < 2) {
                    line = recent[next() % recent.size()];  // code repeats itself
                } else {
                    line.assign(4 * (next() % 4), ' ');
                    for (int t = static_cast<int>(next() % 6) + 2; t > 0; --t) {
                        const uint64_t r = next();
                        if (r % 5 == 0) line += keywords[(r >> 8) % std::size(keywords)];
                        // Cubing skews the pick toward the first words, as in real code.
                        const uint64_t u = (r >> 16) % 1500;
                        line += words[u * u / 1500 * u / 1500];
                        if (r % 7 == 0) line += std::to_string((r >> 32) % 1000);
                        line += punct[(r >> 40) % std::size(punct)];
                    }
                    line += '\n';
                    recent[next() % recent.size()] = line;
                }
                for (char c : line) {
                    if (out.size() == run_end) break;
                    out.push_back(static_cast<uint8_t>(c));
                }
            } else {
                uint8_t rec[16];
                id += 1 + static_cast<uint32_t>(next() % 3);
                offset += 8 + static_cast<uint32_t>(next() % 64);
                const uint64_t r = next();
                std::memcpy(rec, &id, 4);
                std::memcpy(rec + 4, &offset, 4);
                rec[8] = static_cast<uint8_t>(r % 12);
                rec[9] = 0;
                rec[10] = static_cast<uint8_t>((r >> 8) % 3);
                rec[11] = 0;
                rec[12] = static_cast<uint8_t>((r >> 16) % 40);  // a token from a small table
                rec[13] = 0;
                std::memcpy(rec + 14, &r, 2);  // a hash: noise
                for (uint8_t b : rec) {
                    if (out.size() == run_end) break;
                    out.push_back(b);
                }
            }
        }
    }
    return out;
}

struct Data {
    Bytes payload = make_payload(8 << 20);
    Bytes stream = Eutil::compress(payload);        // gzip
    Bytes container = Eutil::byte_encode(payload);  // gzip, scrambled
};

const Data& data() {
    static const Data d;
    return d;
}

// byte_decode of the container against raw libdeflate gunzip of its gzip stream into a buffer
// that is already there.
void BM_byte_decode(benchmark::State& state) {
    const Data& d = data();
    libdeflate_decompressor* z = libdeflate_alloc_decompressor();
    Bytes out(d.payload.size());
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.container)); },
        [&] {
            if (libdeflate_gzip_decompress(z, d.stream.data(), d.stream.size(), out.data(),
                                           out.size(), nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("raw gunzip failed");
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    libdeflate_free_decompressor(z);
}

// The same against raw gunzip into a new array, which any decode returning its content pays
// for: the difference to the row above is the output's allocation and zero fill.
void BM_byte_decode_new(benchmark::State& state) {
    const Data& d = data();
    libdeflate_decompressor* z = libdeflate_alloc_decompressor();
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_decode(d.container)); },
        [&] {
            Bytes out(d.payload.size());
            if (libdeflate_gzip_decompress(z, d.stream.data(), d.stream.size(), out.data(),
                                           out.size(), nullptr) != LIBDEFLATE_SUCCESS)
                state.SkipWithError("raw gunzip failed");
            benchmark::DoNotOptimize(out.data());
        });
    libdeflate_free_decompressor(z);
}

// byte_encode against raw libdeflate gzip at the same level.
void BM_byte_encode(benchmark::State& state) {
    const Data& d = data();
    libdeflate_compressor* z = libdeflate_alloc_compressor(dlaunch::gzip::level);
    Bytes out(libdeflate_gzip_compress_bound(z, d.payload.size()));
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::byte_encode(d.payload)); },
        [&] {
            if (libdeflate_gzip_compress(z, d.payload.data(), d.payload.size(), out.data(),
                                         out.size()) == 0)
                state.SkipWithError("raw gzip failed");
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
    libdeflate_free_compressor(z);
}

// md5_bytes against OpenSSL MD5 with a fetched digest and a reused context.
void BM_md5_bytes(benchmark::State& state) {
    const Data& d = data();
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::md5_bytes(d.payload)); },
        [&] {
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, d.payload.data(), d.payload.size());
            EVP_DigestFinal_ex(ctx, digest, &len);
            benchmark::DoNotOptimize(digest);
        });
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// The XOR pass in place over the buffer (as on an asset archive) against memcpy of the bytes.
void BM_mima(benchmark::State& state) {
    const Data& d = data();
    Bytes b = d.payload, out(d.payload.size());
    const auto n = static_cast<int32_t>(b.size());
    paired(
        state, b.size(),
        [&] {
            Eutil::mima(b, nullptr, b, 0, n, 3);
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(out.data(), d.payload.data(), out.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
}

// The XOR pass into a new array, as byte_decode runs it, against memcpy of the bytes.
void BM_decrypt(benchmark::State& state) {
    const Data& d = data();
    Bytes out(d.payload.size());
    paired(
        state, d.payload.size(), [&] { benchmark::DoNotOptimize(Eutil::decrypt(d.payload)); },
        [&] {
            std::memcpy(out.data(), d.payload.data(), out.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        });
}

DLAUNCH_PAIRED_BENCH(BM_byte_decode);
DLAUNCH_PAIRED_BENCH(BM_byte_decode_new);
DLAUNCH_PAIRED_BENCH(BM_byte_encode);
DLAUNCH_PAIRED_BENCH(BM_md5_bytes);
DLAUNCH_PAIRED_BENCH(BM_mima);
DLAUNCH_PAIRED_BENCH(BM_decrypt);

}  // namespace

int main(int argc, char** argv) {
    static const dlaunch::bench::Row rows[] = {
        // The goal compares like with like: both produce the payload in a new array. The row
        // below shows what that allocation costs against a buffer that is already there.
        {"byte_decode", "BM_byte_decode_new", "raw gunzip", 0.9},
        {"byte_decode", "BM_byte_decode", "  kept buffer", 0},
        {"byte_encode", "BM_byte_encode", "raw gzip", 0.9},
        {"md5_bytes", "BM_md5_bytes", "OpenSSL MD5", 0.95},
        {"mima (in place)", "BM_mima", "memcpy", 1.0},
        {"decrypt (new array)", "BM_decrypt", "memcpy", 0},
    };
    return dlaunch::bench::run(argc, argv, rows, "codec", [] {
        const Data& d = data();
        std::printf("payload %zu bytes, gzip level %d -> %zu bytes (%.2fx)\n", d.payload.size(),
                    dlaunch::gzip::level, d.stream.size(),
                    static_cast<double>(d.payload.size()) / static_cast<double>(d.stream.size()));
    });
}
