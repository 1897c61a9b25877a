// Loads of one sample from a byte address: 16-bit samples may sit at any
// address the caller gives, so they are read without assuming alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace qn {

template <typename Pixel>
inline uint32_t loadSample(const uint8_t *p) noexcept {
    if constexpr (sizeof(Pixel) == 1) {
        return *p;
    } else {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

} // namespace qn
