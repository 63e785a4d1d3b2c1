// The release envelope as it comes from the network, before its signature is checked: any bytes
// give an envelope or a refusal with a reason. An envelope read is exactly the canonical text of
// its fields, so one release has one spelling and the signature covers what was read.
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "util/ed25519.h"
#include "util/release_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    using dlaunch::ReleaseEnvelope;
    std::string why;
    const auto e = ReleaseEnvelope::read(dlaunch::fuzz::bytes(data, size), why);
    if (!e) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (e->seq < 1 || e->seq > ReleaseEnvelope::max_seq) std::abort();
    if (e->signed_lines != ReleaseEnvelope::lines_to_sign(e->seq, e->expires, e->sha256))
        std::abort();
    const std::string text(dlaunch::fuzz::text(data, size));
    const std::string written = ReleaseEnvelope::write(e->signed_lines, e->signature);
    if (text != written && text + "\n" != written) std::abort();
    // The check runs over what was read; no mutation forges a signature of a real key.
    static const dlaunch::Bytes key =
        *dlaunch::Ed25519::base64_decode("i3gIOv/2YdXSvRJ/jvuLOP26ATmtoe8zWMZpr1Dlz3o=");
    if (e->signed_by_one_of({key})) std::abort();
    return 0;
}
