// AVX SATD kernels (8-bit): the SSE4.1 method in the three-operand VEX forms;
// the pairs for the maximum are merged with a word blend.
#include <immintrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

namespace {

inline __m128i pairMax(__m128i a, __m128i b) noexcept {
    const __m128i x = _mm_blend_epi16(a, b, 0xAA);
    const __m128i y = _mm_or_si128(_mm_srli_epi32(a, 16), _mm_slli_epi32(b, 16));
    return _mm_max_epi16(x, y);
}

inline uint32_t reduceLanes(__m128i acc) noexcept {
    __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

} // namespace

#include "kernels/x86/satd_x86_body.h"

QN_SATD_DEFINE_SMALL(Avx)
QN_SATD_DEFINE_COMPOSITES(Avx)

} // namespace qn
