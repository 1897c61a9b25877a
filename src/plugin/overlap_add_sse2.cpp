// 8-bit overlap-add with 128-bit vectors: 8 entries per register, a row at a
// time; width 4 uses the low half of one register.
#include "plugin/overlap_add.h"

#include <emmintrin.h>

#include <cstring>

namespace qn {

namespace {

// Low 16 bits of (s x w) >> 6 from the two halves of the 16 x 16-bit product.
inline __m128i weigh(__m128i s16, __m128i w) {
    // The multiply is signed, but a widened 8-bit sample is never negative, so the sign of the
    // product is that of the weight.
    const __m128i lo = _mm_mullo_epi16(s16, w);
    const __m128i hi = _mm_mulhi_epi16(s16, w);
    // For s = 200 and w = 1000 the product is 200000: lo = 3392 gives 53, hi = 3 gives 3072,
    // together 3125 = 200000 >> 6. Bits of the product from 22 upwards are lost.
    return _mm_or_si128(_mm_srli_epi16(lo, 6), _mm_slli_epi16(hi, 10));
}

inline void add4(uint8_t *acc, const uint8_t *src, const int16_t *window) {
    int32_t s4;
    // Reads exactly four bytes and puts no alignment demand on src.
    std::memcpy(&s4, src, 4);
    const __m128i s = _mm_unpacklo_epi8(_mm_cvtsi32_si128(s4), _mm_setzero_si128());
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(window));
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(acc));
    // Stores 8 bytes, the four entries of this block. A full 16-byte store would also write the
    // four entries to the right.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(acc), _mm_adds_epu16(a, weigh(s, w)));
}

inline void add8(uint8_t *acc, const uint8_t *src, const int16_t *window) {
    // Interleaving with zero widens the bytes to 16 bits, as SSE2 has no direct widening
    // instruction.
    const __m128i s =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)), _mm_setzero_si128());
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc));
    // Saturates rather than wraps, so an overflowing sum stays bright and is clamped to 255 later.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc), _mm_adds_epu16(a, weigh(s, w)));
}

} // namespace

template <int W, int H>
void overlapAdd8Sse2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                     intptr_t windowPitch) noexcept {
    // Width 4 has its own path; other widths must be whole multiples of the 8 samples add8
    // handles, or the last step would pass the block's right edge.
    static_assert(W == 4 || W % 8 == 0);
    for (int y = 0; y < H; y++) {
        if constexpr (W == 4) {
            add4(acc, src, window);
        } else {
            for (int x = 0; x < W; x += 8)
                add8(acc + 2 * x, src + x, window + x);
        }
        // accPitch and srcPitch are bytes, windowPitch int16 entries.
        acc += accPitch;
        src += srcPitch;
        window += windowPitch;
    }
}

#define QN_OA_SSE2(w, h)                                                                                       \
    template void overlapAdd8Sse2<w, h>(uint8_t *, intptr_t, const uint8_t *, intptr_t, const int16_t *,       \
                                        intptr_t) noexcept;
// A row at a time allows the odd height 8x1, which the two-row AVX2 form cannot take.
QN_OA_SSE2(4, 2)
QN_OA_SSE2(4, 4)
QN_OA_SSE2(4, 8)
QN_OA_SSE2(8, 1)
QN_OA_SSE2(8, 2)
QN_OA_SSE2(8, 4)
QN_OA_SSE2(8, 8)
QN_OA_SSE2(8, 16)
QN_OA_SSE2(16, 1)
QN_OA_SSE2(16, 2)
QN_OA_SSE2(16, 4)
QN_OA_SSE2(16, 8)
QN_OA_SSE2(16, 16)
QN_OA_SSE2(16, 32)
QN_OA_SSE2(32, 8)
QN_OA_SSE2(32, 16)
QN_OA_SSE2(32, 32)
QN_OA_SSE2(32, 64)
QN_OA_SSE2(64, 16)
QN_OA_SSE2(64, 32)
QN_OA_SSE2(64, 64)
QN_OA_SSE2(64, 128)
QN_OA_SSE2(128, 32)
QN_OA_SSE2(128, 64)
QN_OA_SSE2(128, 128)
#undef QN_OA_SSE2

// (v + 16) >> 5 with the sum saturated at 65535: only entries the clamp to
// 255 catches anyway are affected. The packing clamps.
void accumulatorToPixels8Sse2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                              int32_t height, int32_t) noexcept {
    const __m128i round = _mm_set1_epi16(16);
    for (int32_t y = 0; y < height; y++) {
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + 2 * x));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(acc + 2 * x + 16));
            // The shift leaves at most 2047, so the signed input that packus expects is never
            // negative.
            const __m128i s0 = _mm_srli_epi16(_mm_adds_epu16(a0, round), 5);
            const __m128i s1 = _mm_srli_epi16(_mm_adds_epu16(a1, round), 5);
            // With 128-bit registers the packed bytes are already in sample order, so no
            // permutation follows.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm_packus_epi16(s0, s1));
        }
        // Handles the last width % 16 columns; the 32-bit sum and the clamp give the same bytes as
        // the saturating vector path.
        for (; x < width; x++) {
            uint16_t v;
            std::memcpy(&v, acc + 2 * x, 2);
            const uint32_t c = (uint32_t(v) + 16) >> 5;
            dst[x] = uint8_t(c > 255 ? 255 : c);
        }
        dst += dstPitch;
        acc += accPitch;
    }
}

} // namespace qn
