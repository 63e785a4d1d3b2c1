#include "boot/boot_settings.h"

#include "config/e_ini.h"
#include "util/backoff.h"

namespace dlaunch::boot_settings {

namespace {

int64_t positive(const char* key, int64_t def) {
    const int32_t v = E_ini::get_xml_int(key, static_cast<int32_t>(def));
    return v > 0 ? v : def;
}

}  // namespace

int64_t retry_cap_ms() {
    return positive("retry_cap_ms", Backoff::default_cap_ms);
}

uint64_t max_answer_bytes() {
    return static_cast<uint64_t>(positive("max_answer_bytes", 1 << 20));
}

uint64_t max_manifest_bytes() {
    return static_cast<uint64_t>(positive("max_manifest_bytes", 64 << 20));
}

uint64_t max_signature_bytes() {
    return static_cast<uint64_t>(positive("max_signature_bytes", 4096));
}

}  // namespace dlaunch::boot_settings
