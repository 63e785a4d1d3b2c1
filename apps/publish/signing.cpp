/*
 * Makes, stores, loads and uses an Ed25519 signing key through OpenSSL. A new key goes from
 * generation to PEM text to a file that is created once. For signing, the key is read back from
 * that file and passed to the signer, while its public half is exported as base64. Smart pointers
 * free the OpenSSL objects on every path, and failures surface as exceptions carrying the OpenSSL
 * or system reason.
 */
#include "publish/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "io/ufile.h"
#include "util/eutil.h"

namespace dlaunch::publish {

namespace {

constexpr size_t kRawKeySize = 32;
constexpr size_t kSignatureSize = 64;

// The oldest queued OpenSSL error, and the queue emptied.
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    // Entries left in the queue would otherwise be reported as the cause of a later, unrelated
    // failure.
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL failure";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Refuses encrypted keys instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

std::runtime_error failure(const std::string& op, const std::string& file, const std::string& why) {
    return std::runtime_error("Failed to " + op + " '" + file + "': " + why);
}

}  // namespace

Pkey generate_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("Failed to generate an Ed25519 key: " + openssl_error());
    return key;
}

std::string private_key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
    // The null cipher leaves the PEM unencrypted, the only form load_private_key accepts.
    if (!mem ||
        PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("Failed to write the private key as PEM: " + openssl_error());
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out first and that buffer
    // wiped before the BIO is freed.
    const long n = BIO_get_mem_data(mem.get(), &data);
    std::string pem(data, static_cast<size_t>(n));
    OPENSSL_cleanse(data, static_cast<size_t>(n));
    return pem;
}

std::string public_key_base64(EVP_PKEY* key) {
    uint8_t raw[kRawKeySize];
    size_t n = sizeof raw;
    // `n` goes in as the buffer's capacity and comes back as the key's length.
    if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != kRawKeySize)
        throw std::runtime_error("Failed to read the raw public key: " + openssl_error());
    return Eutil::base64_bytes(std::span<const uint8_t>(raw, n));
}

Pkey load_private_key(const std::string& file) {
    Bytes pem = Ufile::ReadAllBytes(file);
    // The BIO reads `pem` in place, without a copy, so `pem` must stay intact until parsing is
    // done.
    std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, &no_passphrase, nullptr) : nullptr);
    // Wiping before the checks covers the paths that throw too.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!key)
        throw failure("read the signing key", file,
                      "not an unencrypted PEM private key (" + openssl_error() + ")");
    // PEM can hold other key types, such as RSA, which parse without error.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw failure("read the signing key", file, "not an Ed25519 private key");
    return key;
}

std::vector<uint8_t> sign(EVP_PKEY* key, std::span<const uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::vector<uint8_t> sig(kSignatureSize);
    size_t n = sig.size();
    // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &n, data.data(), data.size()) != 1 ||
        n != kSignatureSize)
        throw std::runtime_error("Failed to sign the manifest: " + openssl_error());
    return sig;
}

void write_private_file(const std::string& file, const std::string& text) {
    // The temporary file sits beside the target because a hard link cannot cross file systems.
    std::string tmp = file + ".XXXXXX";
    // mkstemp creates the file with mode 0600, so the key is never readable by others.
    const int fd = mkstemp(tmp.data());
    if (fd < 0) throw failure("write", file, std::strerror(errno));
    // `err` is taken by value before close and unlink can change errno.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return failure("write", file, std::strerror(err));
    };
    // A write may take only part: if 60 of 100 bytes go out, the next pass sends 40 from offset
    // 60.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno);
        done += static_cast<size_t>(n);
    }
    // Syncing before the link keeps the final name from appearing ahead of its contents on disk.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fsync(fd) != 0) throw fail(errno);
    // `fail` is not used here, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw failure("write", file, std::strerror(err));
    }
    // link, unlike rename, refuses an existing name: the whole key appears, or nothing changes.
    const int linked = ::link(tmp.c_str(), file.c_str());
    // Saved now because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err == EEXIST)
        throw failure("write", file, "the file exists (a signing key is never replaced)");
    if (linked != 0) throw failure("write", file, std::strerror(err));
}

}  // namespace dlaunch::publish
