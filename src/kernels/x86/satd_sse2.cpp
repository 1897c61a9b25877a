// SSE2 SATD kernels (8-bit): variant 3 for 8x4 to 16x16 and its composites,
// and the 4x4 kernel of variant 1, written here with XMM registers so that it
// leaves no MMX state behind. Samples are widened to 16 bits before the
// difference; the first horizontal stage pairs columns c and c + 2, and the
// last stage is replaced by max(|a|, |b|) = (|a + b| + |a - b|) / 2.
#include <emmintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

namespace {

// Reads exactly four bytes, so nothing past a 4-wide row is touched; memcpy allows any alignment.
// The upper 12 bytes of the result are zero.
inline __m128i load32(const uint8_t *p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

// Reads eight bytes at any alignment and zeroes the upper half.
inline __m128i load64(const uint8_t *p) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// SSE2 has no packed absolute value, so this takes max(v, -v). It would fail only for -32768,
// which coefficients of magnitude at most 2040 never reach.
inline __m128i absEpi16(__m128i v) noexcept { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Within each group of four lanes (one sub-block row of coefficients):
// c0 + c2, c1 + c3, c0 - c2, c1 - c3.
inline __m128i firstHorizontalStage(__m128i v) noexcept {
    // Swaps the two pairs in each group of four: c2, c3, c0, c1.
    const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(1, 0, 3, 2)), _MM_SHUFFLE(1, 0, 3, 2));
    // Lanes 2 and 3 of each group hold -1. XOR and then subtracting -1 is a two's complement
    // negation, giving c0, c1, -c2, -c3. With the swapped lanes added, 5, 1, 2, 4 becomes 7, 5, 3,
    // -3.
    const __m128i negateHigh = _mm_set_epi16(-1, -1, 0, 0, -1, -1, 0, 0);
    const __m128i signedV = _mm_sub_epi16(_mm_xor_si128(v, negateHigh), negateHigh);
    return _mm_add_epi16(signedV, swapped);
}

// x gathers a0 b1 a2 b3 and y gathers a1 b0 a3 b2, so one maximum handles the neighbours of both
// inputs. A pair 7, 5 gives 7, which is (12 + 2) / 2, the halved sum of the last butterfly.
inline __m128i pairMax(__m128i a, __m128i b) noexcept {
    const __m128i high = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    const __m128i x = _mm_or_si128(_mm_andnot_si128(high, a), _mm_and_si128(high, b));
    const __m128i y = _mm_or_si128(_mm_srli_epi32(a, 16), _mm_slli_epi32(b, 16));
    return _mm_max_epi16(x, y);
}

// The multiply-add by 1 widens neighbouring lanes into four 32-bit sums, which are then folded
// twice. It reads lanes as signed, so none may exceed 32767.
inline uint32_t reduceLanes(__m128i acc) noexcept {
    __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline __m128i diffRow8(const uint8_t *s, const uint8_t *r) noexcept {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sub_epi16(_mm_unpacklo_epi8(load64(s), zero), _mm_unpacklo_epi8(load64(r), zero));
}

// Handles two 4x4 sub-blocks side by side, adding two maxima to each lane of acc. The vertical
// butterflies come first; some differences have their sign reversed, which the absolute values
// hide. For a constant difference of 1, a 4x4 sub-block has the single coefficient 16 and
// contributes 8.
inline __m128i pass8x4(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch,
                       __m128i acc) noexcept {
    const __m128i d0 = diffRow8(src, ref);
    const __m128i d1 = diffRow8(src + srcPitch, ref + refPitch);
    const __m128i d2 = diffRow8(src + 2 * srcPitch, ref + 2 * refPitch);
    const __m128i d3 = diffRow8(src + 3 * srcPitch, ref + 3 * refPitch);
    const __m128i a = _mm_add_epi16(d0, d1), b = _mm_sub_epi16(d1, d0);
    const __m128i c = _mm_add_epi16(d2, d3), d = _mm_sub_epi16(d3, d2);
    const __m128i t0 = absEpi16(firstHorizontalStage(_mm_add_epi16(a, c)));
    const __m128i t2 = absEpi16(firstHorizontalStage(_mm_sub_epi16(c, a)));
    const __m128i t1 = absEpi16(firstHorizontalStage(_mm_add_epi16(b, d)));
    const __m128i t3 = absEpi16(firstHorizontalStage(_mm_sub_epi16(d, b)));
    acc = _mm_add_epi16(acc, pairMax(t0, t2));
    return _mm_add_epi16(acc, pairMax(t1, t3));
}

// W must be a multiple of 8 and H of 4. 16x16 is the largest size that fits the 16-bit lanes: 8
// passes x 2 maxima x 2040 = 32640, just below 32767. Larger blocks therefore go through the
// composites, which add 32-bit tile sums.
template <int W, int H>
uint32_t satdSse2(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int x = 0; x < W; x += 8) {
#pragma GCC unroll 4
        for (int y = 0; y < H; y += 4)
            acc = pass8x4(src + x + y * srcPitch, srcPitch, ref + x + y * refPitch, refPitch, acc);
    }
    return reduceLanes(acc);
}

// Puts the first row's four differences in lanes 0..3 and the second row's in lanes 4..7.
inline __m128i diffRows4x2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_unpacklo_epi32(load32(s), load32(s + sp));
    const __m128i b = _mm_unpacklo_epi32(load32(r), load32(r + rp));
    return _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
}

} // namespace

uint32_t satd4x4Mmx2(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    const __m128i d01 = diffRows4x2(src, srcPitch, ref, refPitch);
    const __m128i d23 = diffRows4x2(src + 2 * srcPitch, srcPitch, ref + 2 * refPitch, refPitch);
    const __m128i x = _mm_add_epi16(d01, d23); // rows 0 + 2 | 1 + 3
    const __m128i y = _mm_sub_epi16(d23, d01); // rows 2 - 0 | 3 - 1
    // Regrouping by halves lets one add and one subtract finish the vertical transform: u holds 0
    // + 2 and 2 - 0, w holds 1 + 3 and 3 - 1, so w + u and w - u contain all four vertical
    // outputs.
    const __m128i u = _mm_unpacklo_epi64(x, y);
    const __m128i w = _mm_unpackhi_epi64(x, y);
    const __m128i t0 = absEpi16(firstHorizontalStage(_mm_add_epi16(u, w)));
    const __m128i t2 = absEpi16(firstHorizontalStage(_mm_sub_epi16(w, u)));
    // One maximum per lane is the whole block here, so no accumulator is needed.
    return reduceLanes(pairMax(t0, t2));
}

uint32_t satd8x4Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satdSse2<8, 4>(s, sp, r, rp);
}
uint32_t satd8x8Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satdSse2<8, 8>(s, sp, r, rp);
}
uint32_t satd16x8Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satdSse2<16, 8>(s, sp, r, rp);
}
uint32_t satd16x16Sse2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satdSse2<16, 16>(s, sp, r, rp);
}

// Builds the larger sizes on satd16x16Sse2 above.
QN_SATD_DEFINE_COMPOSITES(Sse2)

} // namespace qn
