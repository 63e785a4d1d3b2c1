#pragma once
// Float-to-integer conversions of layout code. Both saturate at the int32 range and give 0 for
// NaN, so a degenerate size never becomes undefined behaviour.
#include <cmath>
#include <cstdint>
#include <limits>

namespace dlaunch::engine {

namespace detail {
inline int32_t saturate_to_int(float whole) {
    if (std::isnan(whole)) return 0;
    if (whole <= static_cast<float>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    // 2^31 as a float; every float below it fits.
    if (whole >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(whole);
}
}  // namespace detail

// The nearest integer, halves to the even neighbour (2.5 gives 2, 3.5 gives 4, -2.5 gives -2),
// whatever the floating-point rounding mode is.
inline int32_t round_to_int(float v) {
    float f = std::floor(v);
    const float d = v - f;  // exact: v and its floor share the exponent range
    if (d > 0.5f || (d == 0.5f && std::fmod(f, 2.0f) != 0.0f)) f += 1.0f;
    return detail::saturate_to_int(f);
}

// The smallest integer not below v.
inline int32_t ceil_to_int(float v) {
    return detail::saturate_to_int(std::ceil(v));
}

}  // namespace dlaunch::engine
