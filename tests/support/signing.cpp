/*
 * Makes an Ed25519 key for a test and signs with it. The constructor generates the pair and caches
 * the raw public half; envelope() hashes a manifest, has sign() sign the resulting text, and joins
 * text and signature. A failed OpenSSL call checked here aborts the process.
 */
#include "support/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "util/eutil.h"
#include "util/release_envelope.h"

namespace dlaunch::test {

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "SigningKey: %s failed\n", what);
    std::abort();
}

EVP_PKEY* pkey(void* p) {
    return static_cast<EVP_PKEY*>(p);
}

}  // namespace

SigningKey::SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
        die("EVP_PKEY_keygen");
    EVP_PKEY_CTX_free(ctx);
    key_ = key;
    size_t n = 32;
    // Sized before the call because n goes in as the buffer's capacity and comes back as the
    // length written.
    public_key_.resize(n);
    if (EVP_PKEY_get_raw_public_key(key, public_key_.data(), &n) != 1 || n != 32)
        die("EVP_PKEY_get_raw_public_key");
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(pkey(key_));
}

std::string SigningKey::public_key_base64() const {
    return Eutil::base64_bytes(public_key_);
}

void SigningKey::write_private_pem(const std::string& file) const {
    FILE* f = std::fopen(file.c_str(), "w");
    if (!f) die("fopen of the PEM file");
    const int ok = PEM_write_PrivateKey(f, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr);
    // fclose comes first in the test, so the file is closed even when the PEM write failed, and
    // errors from flushing the buffer count too.
    if (std::fclose(f) != 0 || ok != 1) die("PEM_write_PrivateKey");
}

Bytes SigningKey::sign(std::span<const uint8_t> message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 hashes internally; it also signs only in one shot, so
    // there is no update step.
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) != 1)
        die("EVP_DigestSignInit");
    Bytes sig(64);
    size_t n = sig.size();
    if (EVP_DigestSign(ctx, sig.data(), &n, message.data(), message.size()) != 1 || n != 64)
        die("EVP_DigestSign");
    EVP_MD_CTX_free(ctx);
    return sig;
}

std::string SigningKey::envelope(std::span<const uint8_t> manifest, uint64_t seq,
                                 int64_t expires_utc_s) const {
    const std::string lines =
        ReleaseEnvelope::lines_to_sign(seq, expires_utc_s, Eutil::sha256_bytes(manifest));
    // The signature covers the lines, not the manifest itself, which is bound through its SHA-256.
    const Bytes sig = sign({reinterpret_cast<const uint8_t*>(lines.data()), lines.size()});
    return ReleaseEnvelope::write(lines, sig);
}

}  // namespace dlaunch::test
