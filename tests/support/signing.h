#pragma once
// An Ed25519 key pair made fresh for a test, standing in for the publisher's signing key.
#include <cstdint>
#include <span>
#include <string>

#include "util/bytes.h"

namespace dlaunch::test {

class SigningKey {
  public:
    // A new random key pair; aborts the test program when OpenSSL cannot make one.
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The raw 32-byte public key, and the same in base64 (the form of the "manifest_key" setting).
    const Bytes& public_key() const { return public_key_; }
    std::string public_key_base64() const;
    // The private key as the publisher keeps it (PEM, PKCS#8, unencrypted) in `file`.
    void write_private_pem(const std::string& file) const;
    // The 64-byte detached signature of `message`.
    Bytes sign(std::span<const uint8_t> message) const;
    // A signed release envelope vouching for `manifest`; by default seq 1, expiring in 2100.
    std::string envelope(std::span<const uint8_t> manifest, uint64_t seq = 1,
                         int64_t expires_utc_s = 4102444800) const;

  private:
    void* key_ = nullptr;  // EVP_PKEY*
    Bytes public_key_;
};

}  // namespace dlaunch::test
