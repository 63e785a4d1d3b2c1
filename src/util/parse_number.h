#pragma once
// Decimal numbers from settings texts and command lines, independent of the locale: the decimal
// separator is always ".". Surrounding white space and one leading sign ("+" or "-") are allowed
// (the programs refuse white space around a command-line value before they ask). A failure
// throws std::invalid_argument (no number, or trailing text) or std::out_of_range (beyond the
// type), whose message describes it; the settings readers log that and fall back to a default.
#include <cstdint>
#include <string_view>

#include "engine/export.h"

// Exported: the host program's command line is read with them.
namespace dlaunch::parse_number {

DLAUNCH_EXPORT int32_t int32(std::string_view text);
DLAUNCH_EXPORT int64_t int64(std::string_view text);
// Digits with an optional fraction and exponent ("1.5", ".5", "-2e3"); not "inf", "nan" or hex.
DLAUNCH_EXPORT float float32(std::string_view text);
DLAUNCH_EXPORT double float64(std::string_view text);

}  // namespace dlaunch::parse_number
