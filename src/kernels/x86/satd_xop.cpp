// XOP SATD kernels (8-bit): multiply-add first stage; a two-source byte
// permute gathers the (even, even) and (odd, odd) lanes of each pair, and the
// horizontal add of 16-bit lanes into 64-bit sums does the reduction.
#include <x86intrin.h>

#include <cstring>

#include "kernels/satd.h"
#include "kernels/x86/satd_composite.h"

namespace qn {

namespace {

// Bytes 0..15 name the first source, 16..31 the second: a0 b0 a2 b2 ... and
// a1 b1 a3 b3 .... Were the sources numbered the other way round, the lanes
// would only trade places, which leaves the sum unchanged.
alignas(16) constexpr uint8_t kSelectEven[16] = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
alignas(16) constexpr uint8_t kSelectOdd[16] = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};

inline __m128i pairMax(__m128i a, __m128i b) noexcept {
    const __m128i even = _mm_load_si128(reinterpret_cast<const __m128i *>(kSelectEven));
    const __m128i odd = _mm_load_si128(reinterpret_cast<const __m128i *>(kSelectOdd));
    return _mm_max_epi16(_mm_perm_epi8(a, b, even), _mm_perm_epi8(a, b, odd));
}

inline uint32_t reduceLanes(__m128i acc) noexcept {
    const __m128i s = _mm_haddq_epi16(acc);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s))));
}

} // namespace

#define QN_SATD_OWN_LANE_HELPERS
#include "kernels/x86/satd_x86_body.h"

QN_SATD_DEFINE_SMALL(Xop)
QN_SATD_DEFINE_COMPOSITES(Xop)

} // namespace qn
