// Bilinear resizer with 256-bit vectors: the vertical pass 16 entries at a
// time, the horizontal pass 16 outputs at a time from pairs of neighbouring
// intermediates (permuted from a window, or gathered) multiplied by the
// packed weight pairs. A short
// last group is recomputed as an overlapping full group; rows narrower than
// a group take the scalar arithmetic.
#include "render/bilinear_resizer.h"
#include "render/resizer_scalar.h"

#include <immintrin.h>

#include <type_traits>

namespace qn {

namespace {

constexpr int kGroup = 16;

inline __m256i load16(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256i load16(const int16_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline __m256i roundShift(__m256i sums) {
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(kResizeWeightOne >> 1)), kResizeWeightShift);
}

// Entries x .. x + 15 of the intermediate row from rows a and b; weights
// holds (16384 - w, w) in every 32-bit lane.
template <typename S>
inline void vertical16(const S *a, const S *b, __m256i weights, int16_t *t, int32_t x) {
    const __m256i va = load16(a + x), vb = load16(b + x);
    const __m256i lo = roundShift(_mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), weights));
    const __m256i hi = roundShift(_mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), weights));
    // The unpacks and the pack work within 128-bit halves; together they keep the order.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + x), _mm256_packs_epi32(lo, hi));
}

// Outputs j .. j + 7 as 32-bit values: each lane takes t[c] and t[c + 1] as
// one 32-bit word and weighs the pair with its packed weights. When the
// eight indices lie within eight entries of the first (any stretch), the
// pairs come from one window by a permute; otherwise they are gathered.
// sw is the intermediate row's length (its buffer holds sw + 1 entries).
inline __m256i horizontal8(const BilinearResizer *r, const int16_t *t, int32_t sw, int32_t j) {
    const int32_t *index = r->columnIndex.data() + j;
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(index));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r->columnWeight.data() + j));
    const int32_t c0 = index[0];
    __m256i pairs;
    if (index[7] - c0 <= 7 && c0 + 8 <= sw) {
        const __m256i left = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + c0)));
        const __m256i right = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + c0 + 1)));
        const __m256i window = _mm256_or_si256(left, _mm256_slli_epi32(right, 16));
        pairs = _mm256_permutevar8x32_epi32(window, _mm256_sub_epi32(idx, _mm256_set1_epi32(c0)));
    } else {
        pairs = _mm256_i32gather_epi32(reinterpret_cast<const int *>(t), idx, 2);
    }
    return roundShift(_mm256_madd_epi16(pairs, w));
}

template <typename S>
void resizeAvx2(const BilinearResizer *r, S *dst, intptr_t dstPitch, const S *src, intptr_t srcPitch,
                int horizontal) {
    constexpr bool bytes = std::is_same_v<S, uint8_t>;
    const int32_t sw = r->srcWidth, dw = r->dstWidth;
    // One entry more than the row: a gathered pair whose right half has
    // weight 0 (a one-entry grid) stays inside the buffer.
    ResizeRow<int16_t> row(size_t(sw) + 1);
    int16_t *t = row.data();
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i pel = _mm256_set1_epi32(r->pel);
    const __m256i lowHalves = _mm256_set1_epi32(0xFFFF);
    for (int32_t i = 0; i < r->dstHeight; i++) {
        const int32_t w = r->rowWeight[size_t(i)];
        const S *a = src + intptr_t(r->rowIndex[size_t(i)]) * srcPitch;
        const S *b = w ? a + srcPitch : a;
        if (sw >= kGroup) {
            const __m256i weights = _mm256_set1_epi32(packResizeWeight(w));
            for (int32_t x = 0; x < sw; x += kGroup)
                vertical16(a, b, weights, t, x + kGroup <= sw ? x : sw - kGroup);
        } else {
            resizeVerticalScalar(a, b, w, t, 0, sw);
        }
        t[sw] = t[sw - 1];

        S *d = dst + intptr_t(i) * dstPitch;
        const VectorClamp rowClamp = vectorClampAt(r->pel, r->limitHeight, i);
        if (dw < kGroup) {
            for (int32_t j = 0; j < dw; j++) {
                const int32_t v = resizeHorizontalScalar<true>(r, t, j);
                if constexpr (bytes)
                    d[j] = uint8_t(v);
                else
                    d[j] = clampVector(v, horizontal ? vectorClampAt(r->pel, r->limitWidth, j) : rowClamp);
            }
            continue;
        }
        const __m256i rowUpper = _mm256_set1_epi32(horizontal ? r->pel * r->limitWidth - 1 : rowClamp.upper);
        const __m256i rowLower = _mm256_set1_epi32(horizontal ? 0 : rowClamp.lower);
        for (int32_t j0 = 0; j0 < dw; j0 += kGroup) {
            const int32_t j = j0 + kGroup <= dw ? j0 : dw - kGroup;
            __m256i v0 = horizontal8(r, t, sw, j), v1 = horizontal8(r, t, sw, j + 8);
            if constexpr (bytes) {
                const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(v0, v1), 0xD8);
                const __m128i out = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), out);
            } else {
                __m256i upper0 = rowUpper, upper1 = rowUpper, lower0 = rowLower, lower1 = rowLower;
                if (horizontal) {
                    // Bounds fall by pel per column.
                    const __m256i p0 = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(j), steps), pel);
                    const __m256i p1 = _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(j + 8), steps), pel);
                    upper0 = _mm256_sub_epi32(rowUpper, p0);
                    upper1 = _mm256_sub_epi32(rowUpper, p1);
                    lower0 = _mm256_sub_epi32(rowLower, p0);
                    lower1 = _mm256_sub_epi32(rowLower, p1);
                }
                v0 = _mm256_max_epi32(_mm256_min_epi32(v0, upper0), lower0);
                v1 = _mm256_max_epi32(_mm256_min_epi32(v1, upper1), lower1);
                // Keep the low 16 bits of each lane (as the int16 store of the
                // scalar form does), then pack without saturating.
                v0 = _mm256_and_si256(v0, lowHalves);
                v1 = _mm256_and_si256(v1, lowHalves);
                const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xD8);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + j), words);
            }
        }
    }
}

} // namespace

void resizePlane8Avx2(const BilinearResizer *r, uint8_t *dst, intptr_t dstPitch, const uint8_t *src,
                      intptr_t srcPitch) {
    resizeAvx2<uint8_t>(r, dst, dstPitch, src, srcPitch, 0);
}

void resizeVectorPlane16Avx2(const BilinearResizer *r, int16_t *dst, intptr_t dstPitch, const int16_t *src,
                             intptr_t srcPitch, int horizontal) {
    resizeAvx2<int16_t>(r, dst, dstPitch, src, srcPitch, horizontal);
}

} // namespace qn
