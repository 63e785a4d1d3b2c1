/*
 * Signatures are checked through OpenSSL's one-shot EVP calls, while base64 is decoded by hand in
 * a six-bit accumulator, so that loose spellings can be refused. The two methods share no state,
 * and base64_decode sets no length on its result: a key of the wrong size is refused only in
 * verify.
 */
#include "util/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "engine/chars.h"

namespace dlaunch {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Gives -1 for '=' and white space too, which is how base64_decode refuses them inside the body.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool Ed25519::verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
    if (public_key.size() != public_key_size || signature.size() != signature_size) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // A failed check can return 0 or a negative value, so only exactly 1 counts as success.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<Bytes> Ed25519::base64_decode(std::string_view text) {
    text = chars::trim(text);
    // At most two '=' are stripped; a third stays in the body and fails in sextet.
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    // A lone last character never carries a byte; padding, when given, completes a four.
    if (body.size() % 4 == 1) return std::nullopt;
    if (pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;

    Bytes out;
    out.reserve(body.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : body) {
        const int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            // Keeps only the bits not yet output, so the final test sees just the leftovers. "QQ"
            // gives 16, 16: 1040 >> 4 is 65, remainder 0; "QR" leaves 1 and is refused.
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) return std::nullopt;  // stray bits in the last character
    // Empty text arrives here as an empty array, not as nullopt.
    return out;
}

}  // namespace dlaunch
