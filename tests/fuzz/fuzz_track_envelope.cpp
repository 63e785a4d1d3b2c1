// The track envelope as it comes from the network, before its signature is checked: any bytes
// give an envelope or a refusal with a reason. An envelope read is exactly the canonical text of
// its fields and signature lines, its base present exactly below a full rollout.
#include <cstdlib>
#include <string>

#include "fuzz_env.h"
#include "util/ed25519.h"
#include "util/eutil.h"
#include "util/track_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dlaunch::fuzz::quiet();
    using dlaunch::TrackEnvelope;
    std::string why;
    const auto e = TrackEnvelope::read(dlaunch::fuzz::bytes(data, size), 4096, why);
    if (!e) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (e->seq < 1 || e->seq > TrackEnvelope::max_number || e->release.release < 1) std::abort();
    if (e->rollout > TrackEnvelope::full_rollout) std::abort();
    if (e->base.has_value() != (e->rollout < TrackEnvelope::full_rollout)) std::abort();
    if (!TrackEnvelope::valid_track(e->track) || !TrackEnvelope::valid_game(e->game)) std::abort();
    if (e->signed_lines != e->lines_to_sign()) std::abort();
    std::string written = TrackEnvelope::write(e->signed_lines, e->signature);
    for (const auto& k : e->keyed)
        written += "sig " + dlaunch::Eutil::base64_bytes(k.key) + " " +
                   dlaunch::Eutil::base64_bytes(k.signature) + "\n";
    if (dlaunch::fuzz::text(data, size) != written) std::abort();
    // The check runs over what was read; no mutation forges a signature of a real key.
    static const dlaunch::Bytes key =
        *dlaunch::Ed25519::base64_decode("i3gIOv/2YdXSvRJ/jvuLOP26ATmtoe8zWMZpr1Dlz3o=");
    if (e->signed_by_one_of({key})) std::abort();
    return 0;
}
