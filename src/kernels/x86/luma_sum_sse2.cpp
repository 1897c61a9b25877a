// SSE2 luma sums of 8-bit blocks: byte sums against zero with PSADBW. Reads
// exactly the block's bytes, with no alignment needed.
#include <emmintrin.h>

#include <cstring>

#include "kernels/luma_sum.h"

namespace qn {

namespace {

// Adds up the 8-bit samples of a W x H block. Rows pass through loadRow into PSADBW against zero,
// which leaves two partial sums in 64-bit lanes of one accumulator; the lanes are folded once
// after the last row, and the macro at the end wraps this in a named function per listed size.
template <int W>
inline __m128i loadRow(const uint8_t *p) noexcept {
    // The 4- and 8-byte loads zero the rest of the register, so the unused bytes add nothing to
    // the sum.
    if constexpr (W == 4) {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        return _mm_cvtsi32_si128(v);
    } else if constexpr (W == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
}

template <int W, int H>
uint32_t lumaSumSse2(const uint8_t *src, intptr_t pitch) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; ++y) {
        if constexpr (W <= 16) {
            acc = _mm_add_epi64(acc, _mm_sad_epu8(loadRow<W>(src), zero));
        } else {
#pragma GCC unroll 8
            for (int x = 0; x < W; x += 16)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(loadRow<16>(src + x), zero));
        }
        src += pitch;
    }
    acc = _mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

} // namespace

#define QN_LUMASUM_DEFINE_SSE2(w, h)                                                                          \
    uint32_t lumaSum##w##x##h##u8Sse2(const uint8_t *s, intptr_t p) noexcept { return lumaSumSse2<w, h>(s, p); }
QN_LUMASUM_SIZES(QN_LUMASUM_DEFINE_SSE2)

} // namespace qn
