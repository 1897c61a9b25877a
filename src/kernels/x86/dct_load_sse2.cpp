// SSE2 loads of a block into the transform's float input, four samples a
// step (block widths are multiples of 4); the conversions are exact, so the
// floats are those of the portable load.
#include <emmintrin.h>

#include <cstring>

#include "kernels/block_dct.h"

namespace qn {

namespace {

template <bool Wide>
void dctLoadSse2(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    const __m128i zero = _mm_setzero_si128();
    float *in = dct->input;
    const int sizeX = dct->sizeX, sizeY = dct->sizeY;
    for (int y = 0; y < sizeY; ++y) {
        for (int x = 0; x < sizeX; x += 4) {
            __m128i words;
            if constexpr (Wide) {
                words = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 2 * x));
            } else {
                int32_t four;
                std::memcpy(&four, src + x, sizeof four);
                words = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
            }
            _mm_storeu_ps(in + x, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)));
        }
        in += sizeX;
        src += srcPitch;
    }
}

} // namespace

void dctLoad8Sse2(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    dctLoadSse2<false>(dct, src, srcPitch);
}

void dctLoad16Sse2(const BlockDct *dct, const uint8_t *src, int32_t srcPitch) noexcept {
    dctLoadSse2<true>(dct, src, srcPitch);
}

} // namespace qn
