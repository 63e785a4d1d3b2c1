#pragma once
// The host settings of the boot's network steps (rows of HostSettings), read afresh at each use
// so a setting changed while the boot runs takes effect at the next attempt. A value of 0 or
// below is the default.
#include <cstdint>

namespace dlaunch::boot_settings {

// The longest pause between attempts of the remote query, the manifest and the file passes.
int64_t retry_cap_ms();
// The longest pause a Retry-After asks that is kept, in ms (retry_after_cap_s).
int64_t retry_after_cap_ms();
// The most bytes accepted of the remote query's answer, the manifest and its signature file.
uint64_t max_answer_bytes();
uint64_t max_manifest_bytes();
uint64_t max_signature_bytes();
// How long past its expiry a signed release is still accepted, in s.
int64_t expiry_grace_s();

}  // namespace dlaunch::boot_settings
