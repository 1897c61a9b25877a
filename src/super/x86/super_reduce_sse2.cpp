// SSE2 paths of the 8-bit reductions for rfilter 2 to 4: the inner values of
// a row, eight or sixteen at a time in 16-bit lanes (no sum exceeds 16352).
#include "super/super_reduce.h"

#include <emmintrin.h>

namespace qn {
namespace {

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Weighted sum of six 16-bit lane vectors with taps (1, a, b, b, a, 1), rounded.
template <int A, int B, int Shift>
inline __m128i sixTap(__m128i v0, __m128i v1, __m128i v2, __m128i v3, __m128i v4, __m128i v5) {
    const __m128i outer = _mm_add_epi16(v0, v5);
    const __m128i mid = _mm_mullo_epi16(_mm_add_epi16(v1, v4), _mm_set1_epi16(A));
    const __m128i centre = _mm_mullo_epi16(_mm_add_epi16(v2, v3), _mm_set1_epi16(B));
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(outer, mid), _mm_add_epi16(centre, _mm_set1_epi16(1 << (Shift - 1))));
    return _mm_srli_epi16(sum, Shift);
}

// Four taps (1, 3, 3, 1) over 8.
inline __m128i fourTap(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
    const __m128i centre = _mm_mullo_epi16(_mm_add_epi16(v1, v2), _mm_set1_epi16(3));
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(v0, v3), _mm_add_epi16(centre, _mm_set1_epi16(4)));
    return _mm_srli_epi16(sum, 3);
}

template <int RFilter>
inline __m128i combine(const __m128i *v) {
    if constexpr (RFilter == 2)
        return fourTap(v[1], v[2], v[3], v[4]);
    else if constexpr (RFilter == 3)
        return sixTap<9, 22, 6>(v[0], v[1], v[2], v[3], v[4], v[5]);
    else
        return sixTap<5, 10, 5>(v[0], v[1], v[2], v[3], v[4], v[5]);
}

template <int RFilter>
int verticalRow(uint8_t *t, const uint8_t *src, int srcPitch, int y, int count) {
    // Rows 2y - 2 .. 2y + 3; rfilter 2 uses the middle four.
    const uint8_t *rows[6];
    for (int r = 0; r < 6; r++) {
        const int j = 2 * y - 2 + r;
        rows[r] = (RFilter == 2 && (r == 0 || r == 5)) ? nullptr : src + ptrdiff_t(srcPitch) * j;
    }
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i lo[6], hi[6];
        for (int r = 0; r < 6; r++) {
            if (!rows[r]) {
                lo[r] = hi[r] = zero;
                continue;
            }
            const __m128i v = load16(rows[r] + i);
            lo[r] = _mm_unpacklo_epi8(v, zero);
            hi[r] = _mm_unpackhi_epi8(v, zero);
        }
        const __m128i out = _mm_packus_epi16(combine<RFilter>(lo), combine<RFilter>(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(t + i), out);
    }
    return i;
}

template <int RFilter>
int horizontalRow(uint8_t *t, int width) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    int x = 1;
    // Outputs x .. x + 7 read t(2x - 2) .. t(2x + 17) and stay inner.
    for (; x + 9 <= width; x += 8) {
        const __m128i a = load16(t + 2 * x - 2);
        const __m128i b = load16(t + 2 * x);
        const __m128i c = load16(t + 2 * x + 2);
        const __m128i v[6] = {
            _mm_and_si128(a, lowBytes), _mm_srli_epi16(a, 8), _mm_and_si128(b, lowBytes),
            _mm_srli_epi16(b, 8),       _mm_and_si128(c, lowBytes), _mm_srli_epi16(c, 8),
        };
        const __m128i out = _mm_packus_epi16(combine<RFilter>(v), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i *>(t + x), out);
    }
    return x;
}

} // namespace

namespace detail {

int reduceVerticalRowSse2(int rfilter, uint8_t *t, const uint8_t *src, int srcPitch, int y, int count) noexcept {
    switch (rfilter) {
    case 2: return verticalRow<2>(t, src, srcPitch, y, count);
    case 3: return verticalRow<3>(t, src, srcPitch, y, count);
    case 4: return verticalRow<4>(t, src, srcPitch, y, count);
    default: return 0;
    }
}

int reduceHorizontalRowSse2(int rfilter, uint8_t *row, int width) noexcept {
    switch (rfilter) {
    case 2: return horizontalRow<2>(row, width);
    case 3: return horizontalRow<3>(row, width);
    case 4: return horizontalRow<4>(row, width);
    default: return 1;
    }
}

} // namespace detail
} // namespace qn
