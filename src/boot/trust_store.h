#pragma once
// The device's chain of trusted roots (util/trust_root.h). The build names its first root (host
// setting "trust_root": the base64 of the whole file, else DLAUNCH_TRUST_ROOT); every newer
// version the device verified is kept in the key-value store, which --clear-cache does not
// touch:
//   trust.first        the SHA-256 of the first root the stored chain grew from
//   trust.newest       the newest stored version N
//   trust.root.<N>     its file
// A build with another first root starts over from its own; of the stored and the built-in
// root the newer is used. Main thread only.
#include <optional>
#include <string>
#include <string_view>

#include "boot/release_gate.h"
#include "engine/export.h"
#include "util/trust_root.h"

namespace dlaunch::trust_store {

// The most versions a boot walks; a longer way is walked over the next boots.
inline constexpr int32_t max_roots_per_boot = 32;

// The build's first root (DLAUNCH_TRUST_ROOT), empty when the build has none.
std::string_view default_trust_root();
// The first root's text in base64: the host setting, else the build's.
std::string first_root_setting();
// Why this device cannot start as configured (a root without a game: neither the setting
// game_id nor the build's DLAUNCH_GAME_ID), or nothing. Exported: the host stops on it.
DLAUNCH_EXPORT std::optional<std::string> setup_fault();

struct Chain {
    TrustRoot first;
    std::string first_sha256;
    // The newest trusted version: the first or a stored one.
    TrustRoot newest;
};
// The chain of the first root in `base64`: that root read and checked against its own root
// keys, and the newest stored version grown from it. Nothing, with `why`, when the first root
// cannot be used. A stored chain that cannot be read is logged and left for the first root.
std::optional<Chain> open(std::string_view base64, std::string& why);
// Stores `next` (its file `text`), which follows chain.newest, as the newest version.
void adopt(Chain& chain, const TrustRoot& next, std::string_view text);
// Who signs track envelopes under `root`.
release_gate::Trust trust_of(const TrustRoot& root);

}  // namespace dlaunch::trust_store
