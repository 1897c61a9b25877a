// 16-wide 8-bit SAD kernels that load the second block with LDDQU, the SSE3
// load for unaligned data that may cross a cache line.
#include <pmmintrin.h>

#include "kernels/sad.h"

namespace qn {

namespace {

template <int H>
uint32_t sad16xHLddqu(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; ++y) {
        const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i r = _mm_lddqu_si128(reinterpret_cast<const __m128i *>(ref));
        acc = _mm_add_epi16(acc, _mm_sad_epu8(s, r));
        src += srcPitch;
        ref += refPitch;
    }
    acc = _mm_add_epi16(acc, _mm_unpackhi_epi64(acc, acc));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

} // namespace

uint32_t sad16x8Sse3(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHLddqu<8>(s, sp, r, rp);
}
uint32_t sad16x16Sse3(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHLddqu<16>(s, sp, r, rp);
}

} // namespace qn
