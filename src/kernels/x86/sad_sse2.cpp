// SSE2 SAD kernels: the compiled 8-bit kernels over a packed first block, the
// 16-bit kernels, the hand-written 16-wide 8-bit kernels with aligned source
// rows, and the 4-wide kernels of variant 1 (written with XMM registers, so
// no MMX state is left behind).
#include <emmintrin.h>

#include <cstring>

#include "kernels/sad.h"
#include "kernels/x86/sad_sse2_body.h"

namespace qn {

namespace {

using namespace sse2;

inline __m128i absDiffU16(__m128i a, __m128i b) noexcept {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

// Adds the eight 16-bit values of d, widened, into the four 32-bit lanes.
inline __m128i accumulateU16(__m128i acc, __m128i d) noexcept {
    const __m128i zero = _mm_setzero_si128();
    acc = _mm_add_epi32(acc, _mm_unpacklo_epi16(d, zero));
    return _mm_add_epi32(acc, _mm_unpackhi_epi16(d, zero));
}

template <int W, int H>
uint32_t sadU16(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 2) {
        // Two-sample rows interleaved: four rows fill one vector.
        for (int y = 0; y < H; y += 4) {
            __m128i s = _mm_unpacklo_epi32(load32(src), load32(src + srcPitch));
            __m128i r = _mm_unpacklo_epi32(load32(ref), load32(ref + refPitch));
            if constexpr (H >= 4) {
                s = _mm_unpacklo_epi64(s, _mm_unpacklo_epi32(load32(src + 2 * srcPitch), load32(src + 3 * srcPitch)));
                r = _mm_unpacklo_epi64(r, _mm_unpacklo_epi32(load32(ref + 2 * refPitch), load32(ref + 3 * refPitch)));
            }
            acc = accumulateU16(acc, absDiffU16(s, r));
            src += 4 * srcPitch;
            ref += 4 * refPitch;
        }
    } else if constexpr (W == 4) {
        for (int y = 0; y < H; y += 2) {
            const __m128i s = load64x2(src, src + srcPitch);
            const __m128i r = load64x2(ref, ref + refPitch);
            acc = accumulateU16(acc, absDiffU16(s, r));
            src += 2 * srcPitch;
            ref += 2 * refPitch;
        }
    } else {
        static_assert(W % 8 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 16
            for (int x = 0; x < W * 2; x += 16)
                acc = accumulateU16(acc, absDiffU16(loadu(src + x), loadu(ref + x)));
            src += srcPitch;
            ref += refPitch;
        }
    }
    acc = _mm_add_epi32(acc, _mm_unpackhi_epi64(acc, acc));
    acc = _mm_add_epi32(acc, _mm_srli_epi64(acc, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

// 16-wide rows of an aligned first block; the per-half sums stay below 2^16
// (16 rows x 8 x 255), so 16-bit lanes suffice.
template <int H>
uint32_t sad16xHAligned(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; ++y) {
        const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i *>(src));
        acc = _mm_add_epi16(acc, _mm_sad_epu8(s, loadu(ref)));
        src += srcPitch;
        ref += refPitch;
    }
    acc = _mm_add_epi16(acc, _mm_unpackhi_epi64(acc, acc));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

} // namespace

#define QN_SAD_DEFINE_SSE2_U8(w, h)                                                                           \
    uint32_t sad##w##x##h##u8Sse2(const uint8_t *s, intptr_t, const uint8_t *r, intptr_t rp) noexcept {      \
        return sadU8Packed<w, h>(s, r, rp);                                                                  \
    }
QN_SAD_SSE2_U8_SIZES(QN_SAD_DEFINE_SSE2_U8)

#define QN_SAD_DEFINE_SSE2_U16(w, h)                                                                          \
    uint32_t sad##w##x##h##u16Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {  \
        return sadU16<w, h>(s, sp, r, rp);                                                                   \
    }
QN_SAD_SIZES(QN_SAD_DEFINE_SSE2_U16)

uint32_t sad4x4Mmx2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad4xH<4>(s, sp, r, rp);
}
uint32_t sad4x8Mmx2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad4xH<8>(s, sp, r, rp);
}
uint32_t sad16x8Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHAligned<8>(s, sp, r, rp);
}
uint32_t sad16x16Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHAligned<16>(s, sp, r, rp);
}

} // namespace qn
