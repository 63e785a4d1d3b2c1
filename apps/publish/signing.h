#pragma once
// The manifest's signing key: an Ed25519 key pair through OpenSSL. The private key lives in a PEM
// file (PKCS#8, unencrypted) that only the publisher reads; launchers get the raw 32-byte public
// key as base64 (their "manifest_key" setting). Failures throw std::runtime_error naming the
// operation and the file.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dlaunch::publish {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key pair.
Pkey generate_key();
// The private key in PEM form. The caller should wipe the text after use.
std::string private_key_pem(EVP_PKEY* key);
// Base64 of the raw 32-byte public key.
std::string public_key_base64(EVP_PKEY* key);

// Reads a PEM private key; refuses anything but an unencrypted Ed25519 key (never prompts for a
// pass phrase).
Pkey load_private_key(const std::string& file);

// The 64-byte signature of exactly `data`.
std::vector<uint8_t> sign(EVP_PKEY* key, std::span<const uint8_t> data);

// Writes `text` to `file` with mode 0600, atomically and never over an existing file (a signing
// key that launchers trust must not vanish under a second keygen).
void write_private_file(const std::string& file, const std::string& text);

}  // namespace dlaunch::publish
