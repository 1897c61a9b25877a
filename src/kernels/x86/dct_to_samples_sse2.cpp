// SSE2 conversion of DCT coefficients to samples, four coefficients a step.
// Writes what the portable conversion writes for every block a transform can
// produce (sizeX a multiple of 4).
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "kernels/block_dct.h"
#include "kernels/dct_rounding.h"

namespace qn {

namespace {

// Four products rounded to int32 (to nearest, ties to even) and shifted.
inline __m128i scaledShifted(const float *c, __m128 scale, __m128i shift) noexcept {
    return _mm_sra_epi32(_mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(c), scale)), shift);
}

template <bool Wide>
void dctToSamplesSse2(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *c) noexcept {
    const __m128 scale = _mm_set1_ps(0.70710677f);
    const __m128i shift = _mm_cvtsi32_si128(dct->acShift);
    const int32_t mid = Wide ? 1 << (dct->bitsPerSample - 1) : 128;
    const int32_t max = Wide ? (1 << dct->bitsPerSample) - 1 : 255;
    const __m128i vMid = _mm_set1_epi16(static_cast<int16_t>(mid));
    const __m128i vLow = _mm_set1_epi16(static_cast<int16_t>(-mid));
    const __m128i vHigh = _mm_set1_epi16(static_cast<int16_t>(max - mid));
    uint8_t *row = dst;
    for (int y = 0; y < dct->sizeY; ++y) {
        for (int x = 0; x < dct->sizeX; x += 4) {
            const __m128i r = scaledShifted(c + y * dct->sizeX + x, scale, shift);
            __m128i w = _mm_packs_epi32(r, r);
            if constexpr (Wide) {
                w = _mm_add_epi16(_mm_min_epi16(_mm_max_epi16(w, vLow), vHigh), vMid);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(row + 2 * x), w);
            } else {
                // A saturating add: equal to the plain one for every value a
                // transform of 8-bit samples yields, and exact beyond it.
                const __m128i b = _mm_packus_epi16(_mm_adds_epi16(w, vMid), w);
                const int32_t four = _mm_cvtsi128_si32(b);
                std::memcpy(row + x, &four, sizeof four);
            }
        }
        row += dstPitch;
    }
    const int32_t r0 = roundToInt32Saturated(c[0] * 0.5f);
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(int64_t(mid) + (r0 >> dct->dcShift), 0, max));
    if constexpr (Wide) {
        const uint16_t s = static_cast<uint16_t>(v);
        std::memcpy(dst, &s, sizeof s);
    } else {
        dst[0] = static_cast<uint8_t>(v);
    }
}

} // namespace

void dctToSamples8Sse2(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept {
    dctToSamplesSse2<false>(dct, dst, dstPitch, coefficients);
}

void dctToSamples16Sse2(const BlockDct *dct, uint8_t *dst, int32_t dstPitch, const float *coefficients) noexcept {
    dctToSamplesSse2<true>(dct, dst, dstPitch, coefficients);
}

} // namespace qn
