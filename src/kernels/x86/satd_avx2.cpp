// AVX2 SATD kernels (8-bit): 16-wide rows broadcast into both 128-bit halves
// and multiplied by a pattern that leaves the pair sums in the low half and
// the pair differences in the high half; 8x8 keeps rows 0..3 in the low half
// and rows 4..7 in the high half. The last horizontal stage is replaced by
// max(|a|, |b|); each 16-bit lane collects at most 16 maxima of at most 2040.
#include <immintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

namespace {

alignas(32) constexpr int8_t kPattern16[32] = {1, 1, 1, 1, 1,  1, 1, 1,  1, 1, 1,  1, 1, 1,  1, 1,
                                               1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1};
alignas(32) constexpr int8_t kPattern8x2[32] = {1, 1, 1, 1, 1,  1, 1, 1,  1, -1, 1, -1, 1, -1, 1, -1,
                                                1, 1, 1, 1, 1,  1, 1, 1,  1, -1, 1, -1, 1, -1, 1, -1};

inline __m256i pattern(const int8_t *p) noexcept { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

inline __m256i pairMax(__m256i a, __m256i b) noexcept {
    const __m256i x = _mm256_blend_epi16(a, b, 0xAA);
    const __m256i y = _mm256_or_si256(_mm256_srli_epi32(a, 16), _mm256_slli_epi32(b, 16));
    return _mm256_max_epi16(x, y);
}

inline uint32_t reduceLanes(__m256i acc) noexcept {
    __m128i s = _mm_add_epi16(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_madd_epi16(s, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline __m256i verticalAndMax(__m256i r0, __m256i r1, __m256i r2, __m256i r3, __m256i acc) noexcept {
    const __m256i a = _mm256_add_epi16(r0, r1), b = _mm256_sub_epi16(r1, r0);
    const __m256i c = _mm256_add_epi16(r2, r3), d = _mm256_sub_epi16(r3, r2);
    const __m256i v0 = _mm256_abs_epi16(_mm256_add_epi16(a, c));
    const __m256i v2 = _mm256_abs_epi16(_mm256_sub_epi16(c, a));
    const __m256i v1 = _mm256_abs_epi16(_mm256_add_epi16(b, d));
    const __m256i v3 = _mm256_abs_epi16(_mm256_sub_epi16(d, b));
    acc = _mm256_add_epi16(acc, pairMax(v0, v2));
    return _mm256_add_epi16(acc, pairMax(v1, v3));
}

inline __m256i row16(const uint8_t *s, const uint8_t *r, __m256i p) noexcept {
    const __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)));
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r)));
    return _mm256_sub_epi16(_mm256_maddubs_epi16(a, p), _mm256_maddubs_epi16(b, p));
}

// Rows r..r+3 of a 16-wide block.
inline __m256i pass16x4(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch,
                        __m256i acc) noexcept {
    const __m256i p = pattern(kPattern16);
    return verticalAndMax(row16(src, ref, p), row16(src + srcPitch, ref + refPitch, p),
                          row16(src + 2 * srcPitch, ref + 2 * refPitch, p),
                          row16(src + 3 * srcPitch, ref + 3 * refPitch, p), acc);
}

inline __m128i dup64(const uint8_t *p) noexcept {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    return _mm_unpacklo_epi64(v, v);
}

// Row y in the low half and row y + 4 in the high half, each row twice.
inline __m256i rows8(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp, __m256i p) noexcept {
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(dup64(s)), dup64(s + 4 * sp), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(dup64(r)), dup64(r + 4 * rp), 1);
    return _mm256_sub_epi16(_mm256_maddubs_epi16(a, p), _mm256_maddubs_epi16(b, p));
}

template <int H>
uint32_t satd16xHAvx2(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int y = 0; y < H; y += 4)
        acc = pass16x4(src + y * srcPitch, srcPitch, ref + y * refPitch, refPitch, acc);
    return reduceLanes(acc);
}

} // namespace

uint32_t satd8x8Avx2(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    const __m256i p = pattern(kPattern8x2);
    const __m256i acc = verticalAndMax(rows8(src, srcPitch, ref, refPitch, p),
                                       rows8(src + srcPitch, srcPitch, ref + refPitch, refPitch, p),
                                       rows8(src + 2 * srcPitch, srcPitch, ref + 2 * refPitch, refPitch, p),
                                       rows8(src + 3 * srcPitch, srcPitch, ref + 3 * refPitch, refPitch, p),
                                       _mm256_setzero_si256());
    return reduceLanes(acc);
}
uint32_t satd16x8Avx2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satd16xHAvx2<8>(s, sp, r, rp);
}
uint32_t satd16x16Avx2(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return satd16xHAvx2<16>(s, sp, r, rp);
}

QN_SATD_DEFINE_COMPOSITES(Avx2)

} // namespace qn
