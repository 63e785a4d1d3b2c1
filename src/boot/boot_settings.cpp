/*
 * Looks up one named row of HostSettings per call and keeps nothing between calls; only types and
 * one unit are converted here.
 */
#include "boot/boot_settings.h"

#include "config/host_settings.h"

namespace dlaunch::boot_settings {

int64_t retry_cap_ms() {
    return HostSettings::get_positive_int("retry_cap_ms");
}

uint64_t max_answer_bytes() {
    return static_cast<uint64_t>(HostSettings::get_positive_int("max_answer_bytes"));
}

uint64_t max_manifest_bytes() {
    return static_cast<uint64_t>(HostSettings::get_positive_int("max_manifest_bytes"));
}

uint64_t max_signature_bytes() {
    return static_cast<uint64_t>(HostSettings::get_positive_int("max_signature_bytes"));
}

int64_t retry_after_cap_ms() {
    // Widened to 64 bits before the multiplication: 3000000 s gives 3000000000 ms, more than a
    // signed 32-bit product holds.
    return int64_t{HostSettings::get_positive_int("retry_after_cap_s")} * 1000;
}

int64_t expiry_grace_s() {
    return HostSettings::get_positive_int("expiry_grace_s");
}

}  // namespace dlaunch::boot_settings
