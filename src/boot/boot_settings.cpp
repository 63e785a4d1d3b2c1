#include "boot/boot_settings.h"

#include "config/host_settings.h"

namespace dlaunch::boot_settings {

namespace {

// The setting, or its default when it is not a positive number.
int64_t positive(const char* key) {
    const int32_t v = HostSettings::get_int(key);
    if (v > 0) return v;
    const std::string_view def = HostSettings::find(key)->default_value;
    return std::stoll(std::string(def));
}

}  // namespace

int64_t retry_cap_ms() {
    return positive("retry_cap_ms");
}

uint64_t max_answer_bytes() {
    return static_cast<uint64_t>(positive("max_answer_bytes"));
}

uint64_t max_manifest_bytes() {
    return static_cast<uint64_t>(positive("max_manifest_bytes"));
}

uint64_t max_signature_bytes() {
    return static_cast<uint64_t>(positive("max_signature_bytes"));
}

int64_t expiry_grace_s() {
    return positive("expiry_grace_s");
}

}  // namespace dlaunch::boot_settings
