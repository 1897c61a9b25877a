// Rounding of a scaled DCT coefficient to a signed 32-bit integer.
#pragma once

#include <cmath>
#include <cstdint>

namespace qn {
namespace {

// Nearest integer, ties to even (the default rounding mode), saturated to the
// int32 range: the DC coefficient of a bright 16-bit 128x128 block, scaled for
// the first pass, lies above it, and a plain conversion would be undefined.
inline int32_t roundToInt32Saturated(float p) noexcept {
    const float r = std::nearbyintf(p);
    if (r >= 2147483648.0f)
        return INT32_MAX;
    if (r <= -2147483648.0f)
        return INT32_MIN;
    if (r != r)
        return 0;
    return static_cast<int32_t>(r);
}

} // namespace
} // namespace qn
