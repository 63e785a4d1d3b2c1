/*
 * Converts text in two steps: number_part trims it and checks how it starts, then parse gives the
 * rest to std::from_chars and demands that all of it is used. The public functions only pick the
 * type and the error wording.
 */
#include "util/parse_number.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "engine/chars.h"

namespace dlaunch::parse_number {

namespace {

// The text without surrounding white space and a leading "+" (from_chars takes only "-"); the
// first character left must start the number itself, so "+-1" and "- 1" stay malformed.
std::string_view number_part(std::string_view s, const char* what) {
    s = chars::trim(s);
    if (s.empty()) throw std::invalid_argument(std::string("empty text is not ") + what);
    std::string_view digits = s;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // This check keeps out "inf" and "nan", which from_chars would take for floats. A leading "."
    // passes for integers too; from_chars then refuses it.
    if (digits.empty() || !(chars::is_digit(digits.front()) || digits.front() == '.'))
        throw std::invalid_argument(std::string("not ") + what);
    // Only the plus goes; a minus stays for from_chars to apply.
    if (s.front() == '+') s.remove_prefix(1);
    return s;
}

template <class T>
T parse(std::string_view text, const char* what, const char* range) {
    const std::string_view s = number_part(text, what);
    T v{};
    std::from_chars_result r;
    if constexpr (std::is_integral_v<T>)
        r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    else
        r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Tested before the trailing text, so "99999999999x" as int32 is reported as out of range, not
    // as malformed.
    if (r.ec == std::errc::result_out_of_range) throw std::out_of_range(range);
    // from_chars stops quietly at the first character it cannot use: "12abc" yields 12 with ptr at
    // "a", so the end must be compared.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw std::invalid_argument(std::string("not ") + what);
    return v;
}

}  // namespace

int32_t int32(std::string_view text) {
    return parse<int32_t>(text, "a decimal integer", "beyond the 32-bit integer range");
}

int64_t int64(std::string_view text) {
    return parse<int64_t>(text, "a decimal integer", "beyond the 64-bit integer range");
}

float float32(std::string_view text) {
    return parse<float>(text, "a decimal number", "beyond the 32-bit float range");
}

double float64(std::string_view text) {
    return parse<double>(text, "a decimal number", "beyond the 64-bit float range");
}

}  // namespace dlaunch::parse_number
