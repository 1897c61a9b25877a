// 8-bit overlap-add with 256-bit vectors: 16 entries per register. 8-wide
// blocks put rows y and y + 1 in the two halves of one register.
#include "plugin/overlap_add.h"

#include <immintrin.h>

#include <cstring>

namespace qn {

namespace {

// Low 16 bits of (s x w) >> 6 from the two halves of the 16 x 16-bit product.
inline __m256i weigh(__m256i s16, __m256i w) {
    // The product of a sample (at most 255) and a weight needs more than 16 bits, so its low and
    // high halves are computed apart and joined after the shift.
    const __m256i lo = _mm256_mullo_epi16(s16, w);
    const __m256i hi = _mm256_mulhi_epi16(s16, w);
    // The low half keeps its upper 10 bits and the high half supplies the 6 bits above them. For s
    // = 255 and w = 2048 the product is 522240: lo = 63488 gives 992, hi = 7 gives 7168, and their
    // union is 8160, which is 522240 >> 6.
    return _mm256_or_si256(_mm256_srli_epi16(lo, 6), _mm256_slli_epi16(hi, 10));
}

inline __m128i load128(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

inline void add16(uint8_t *acc, const uint8_t *src, const int16_t *window) {
    // Reads exactly 16 source bytes and widens them with zeros, so samples above 127 stay positive
    // in the signed multiply.
    const __m256i s = _mm256_cvtepu8_epi16(load128(src));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(window));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc));
    // The add saturates at 65535. A wrapped sum would turn an overflowing bright sample dark,
    // while a saturated one still ends at 255 in accumulatorToPixels8Avx2.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc), _mm256_adds_epu16(a, weigh(s, w)));
}

inline void add8x2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                   intptr_t windowPitch) {
    // Two 8-byte loads keep the read inside the block's width; a 16-byte load per row would run
    // past it.
    const __m128i s2 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + srcPitch)));
    const __m256i s = _mm256_cvtepu8_epi16(s2);
    // windowPitch counts int16 entries, whereas accPitch in the next line counts bytes, because
    // window is an int16 pointer and acc a byte pointer.
    const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(window)), load128(window + windowPitch), 1);
    // Both accumulator rows are loaded before either is stored, so they must not share bytes:
    // accPitch has to be at least 16.
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(load128(acc)), load128(acc + accPitch), 1);
    const __m256i r = _mm256_adds_epu16(a, weigh(s, w));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc), _mm256_castsi256_si128(r));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + accPitch), _mm256_extracti128_si256(r, 1));
}

} // namespace

template <int W, int H>
void overlapAdd8Avx2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                     intptr_t windowPitch) noexcept {
    // Width 8 advances two rows at a time, so an odd height would read and write one row beyond
    // the block.
    static_assert(W % 8 == 0 && (W != 8 || H % 2 == 0));
    if constexpr (W == 8) {
        for (int y = 0; y < H; y += 2) {
            add8x2(acc, accPitch, src, srcPitch, window, windowPitch);
            acc += 2 * accPitch;
            src += 2 * srcPitch;
            window += 2 * windowPitch;
        }
    } else {
        for (int y = 0; y < H; y++) {
            // x counts samples: an accumulator entry takes two bytes, hence 2 * x there, while src
            // moves by bytes and window by int16 entries.
            for (int x = 0; x < W; x += 16)
                add16(acc + 2 * x, src + x, window + x);
            acc += accPitch;
            src += srcPitch;
            window += windowPitch;
        }
    }
}

#define QN_OA_AVX2(w, h)                                                                                       \
    template void overlapAdd8Avx2<w, h>(uint8_t *, intptr_t, const uint8_t *, intptr_t, const int16_t *,       \
                                        intptr_t) noexcept;
// These are the sizes this file instantiates. Width 4 and 8x1 cannot be added, since the
// static_assert refuses them.
QN_OA_AVX2(8, 2)
QN_OA_AVX2(8, 4)
QN_OA_AVX2(8, 8)
QN_OA_AVX2(8, 16)
QN_OA_AVX2(16, 1)
QN_OA_AVX2(16, 2)
QN_OA_AVX2(16, 4)
QN_OA_AVX2(16, 8)
QN_OA_AVX2(16, 16)
QN_OA_AVX2(16, 32)
QN_OA_AVX2(32, 8)
QN_OA_AVX2(32, 16)
QN_OA_AVX2(32, 32)
QN_OA_AVX2(32, 64)
QN_OA_AVX2(64, 16)
QN_OA_AVX2(64, 32)
QN_OA_AVX2(64, 64)
QN_OA_AVX2(64, 128)
QN_OA_AVX2(128, 32)
QN_OA_AVX2(128, 64)
QN_OA_AVX2(128, 128)
#undef QN_OA_AVX2

// As the 128-bit form, 32 samples at a time.
void accumulatorToPixels8Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                              int32_t height, int32_t) noexcept {
    // Half of the divisor 32, so that the shift by 5 rounds to nearest. With the earlier shift by
    // 6, weights summing to 2048 give a sample back: 8160 + 16 = 8176, and 8176 >> 5 = 255.
    const __m256i round = _mm256_set1_epi16(16);
    for (int32_t y = 0; y < height; y++) {
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + 2 * x));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + 2 * x + 32));
            // An entry of 65530 plus 16 would wrap to 10 and come out black; saturated, it shifts
            // to 2047 and packs to 255.
            const __m256i s0 = _mm256_srli_epi16(_mm256_adds_epu16(a0, round), 5);
            const __m256i s1 = _mm256_srli_epi16(_mm256_adds_epu16(a1, round), 5);
            // packus works inside each 128-bit lane and leaves the quarters in the order s0 low,
            // s1 low, s0 high, s1 high. 0xD8 swaps the middle two, restoring sample order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), packed);
        }
        // The remaining columns use a 32-bit sum, which cannot wrap, and an explicit clamp, so
        // they agree with the vector loop.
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

// uint32 entries: the sum wraps as the portable one does, the minimum
// applies the depth's largest sample, and the packing never needs to clamp.
void accumulatorToPixels16Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                               int32_t height, int32_t bitsPerSample) noexcept {
    // Keeps the shift below within 1 to 16, and with it the largest sample within 16 bits; a depth
    // of 10 gives 1023.
    const int32_t bits = bitsPerSample < 1 ? 1 : bitsPerSample > 16 ? 16 : bitsPerSample;
    const uint32_t largest = (1u << bits) - 1;
    const __m256i round = _mm256_set1_epi32(16);
    const __m256i top = _mm256_set1_epi32(int32_t(largest));
    for (int32_t y = 0; y < height; y++) {
        int32_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + 4 * x));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc + 4 * x + 32));
            const __m256i s0 = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(a0, round), 5), top);
            const __m256i s1 = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(a1, round), 5), top);
            // Has the same lane order as the 8-bit packing, so it needs the same permutation.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(s0, s1), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 2 * x), packed);
        }
        for (; x < width; x++) {
            uint32_t v;
            std::memcpy(&v, acc + 4 * x, 4);
            // The sum wraps modulo 2^32 as in the vector loop, so a pixel's value does not depend
            // on whether it falls in the tail.
            uint32_t c = (v + 16) >> 5;
            c = c > largest ? largest : c;
            const uint16_t out = uint16_t(c);
            std::memcpy(dst + 2 * x, &out, 2);
        }
        dst += dstPitch;
        acc += accPitch;
    }
}

} // namespace qn
