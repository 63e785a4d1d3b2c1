/*
 * Checks signature verification and strict Base64 decoding. In the first test a key signs one
 * message, and a table of near misses, each with one part of the good key, message and signature
 * changed, has to be refused. In the second test a table pairs texts with the decoded bytes, or
 * with nullopt for a refusal, and a key's own Base64 form is then read back.
 */
#include "util/ed25519.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/signing.h"

namespace dlaunch {
namespace {

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(Ed25519, VerifiesOnlyTheExactMessageUnderTheSigningKey) {
    const test::SigningKey key, other;
    const Bytes message = bytes_of("the manifest bytes\x01\x02");
    const Bytes sig = key.sign(message);
    ASSERT_EQ(sig.size(), Ed25519::signature_size);
    EXPECT_TRUE(Ed25519::verify(key.public_key(), message, sig));
    EXPECT_TRUE(Ed25519::verify(key.public_key(), {}, key.sign({})));

    Bytes flipped_message = message;
    flipped_message[3] ^= 0x01;
    Bytes flipped_sig = sig;
    // Byte 40 lies in the second 32-byte half of the 64-byte signature, so the first half still
    // matches the signed message.
    flipped_sig[40] ^= 0x80;
    Bytes longer = message;
    longer.push_back(0);
    const Bytes short_key(key.public_key().begin(), key.public_key().end() - 1);
    const Bytes short_sig(sig.begin(), sig.end() - 1);
    // The rows hold references, so the altered copies are declared before the table and live until
    // the loop is done.
    struct Row {
        const char* what;
        const Bytes& pub;
        const Bytes& msg;
        const Bytes& signature;
    };
    const Row refused[] = {
        {"one bit of the message changed", key.public_key(), flipped_message, sig},
        {"a byte appended to the message", key.public_key(), longer, sig},
        {"one bit of the signature changed", key.public_key(), message, flipped_sig},
        {"another key", other.public_key(), message, sig},
        {"a 31-byte key", short_key, message, sig},
        {"a 63-byte signature", key.public_key(), message, short_sig},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(Ed25519::verify(r.pub, r.msg, r.signature));
    }
}

TEST(Ed25519, Base64DecodeIsStrict) {
    struct Row {
        const char* text;
        std::optional<std::string> bytes;
    };
    // An empty string means a successful decode to zero bytes, which differs from nullopt. In
    // "Zh==", Z is 25 (011001) and h is 33 (100001): eight bits make 'f' and 0001 is left over,
    // while g is 32 and leaves 0000.
    const Row rows[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"Zg", "f"},  // padding may be left out
        {"Zm8", "fo"},
        {" Zm9v\n", "foo"},
        {"Zh==", std::nullopt},  // the unused bits must be zero
        {"Z", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zm-v", std::nullopt},  // the URL-safe alphabet is another spelling
        {"Zg==Zg==", std::nullopt},
        {"Zm 9v", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::optional<Bytes> got = Ed25519::base64_decode(r.text);
        // The assertion ends the test on a mismatch, so *r.bytes below is read only when it holds
        // a value.
        ASSERT_EQ(got.has_value(), r.bytes.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->begin(), got->end()), *r.bytes);
        }
    }

    const test::SigningKey key;
    EXPECT_EQ(Ed25519::base64_decode(key.public_key_base64()), key.public_key());
}

}  // namespace
}  // namespace dlaunch
