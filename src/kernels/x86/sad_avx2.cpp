// AVX2 SAD kernels for 8-bit blocks of width 16 and more; the first block is
// packed (row y at src + y * W), the second is read with unaligned loads.
#include <immintrin.h>

#include "kernels/sad.h"

namespace qn {

namespace {

// Computes the sum of absolute differences between a packed 8-bit block and a reference with its
// own pitch. Differences are taken 32 bytes at a time, as two rows for width 16 or as part of one
// row for wider blocks, and PSADBW results are spread over two accumulators that are merged and
// folded to one 32-bit value at the end.
inline __m256i loadu256(const uint8_t *p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline __m128i loadu128(const uint8_t *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

template <int W, int H>
uint32_t sadAvx2(const uint8_t *src, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    if constexpr (W == 16) {
        // One 32-byte step covers two rows.
#pragma GCC unroll 16
        for (int y = 0; y < H; y += 2) {
            // The cast leaves the upper half undefined; the insert fills it with the second row.
            // Rows are consumed in pairs, so H has to be even.
            const __m256i r =
                _mm256_inserti128_si256(_mm256_castsi128_si256(loadu128(ref)), loadu128(ref + refPitch), 1);
            const __m256i d = _mm256_sad_epu8(loadu256(src), r);
            // Alternating accumulators keeps one add from waiting on the previous one: y = 0 goes
            // to acc0, y = 2 to acc1, y = 4 to acc0.
            if (y & 2)
                acc1 = _mm256_add_epi64(acc1, d);
            else
                acc0 = _mm256_add_epi64(acc0, d);
            src += 32;
            ref += 2 * refPitch;
        }
    } else {
        static_assert(W % 32 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 4
            for (int x = 0; x < W; x += 32) {
                const __m256i d = _mm256_sad_epu8(loadu256(src + x), loadu256(ref + x));
                // At W = 32 x is only ever 0, so acc1 stays zero.
                if (x & 32)
                    acc1 = _mm256_add_epi64(acc1, d);
                else
                    acc0 = _mm256_add_epi64(acc0, d);
            }
            src += W;
            ref += refPitch;
        }
    }
    const __m256i acc = _mm256_add_epi64(acc0, acc1);
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

} // namespace

// The source pitch is accepted but ignored, so callers must pass rows exactly w bytes apart.
#define QN_SAD_DEFINE_AVX2(w, h)                                                                              \
    uint32_t sad##w##x##h##Avx2(const uint8_t *s, intptr_t, const uint8_t *r, intptr_t rp) noexcept {        \
        return sadAvx2<w, h>(s, r, rp);                                                                      \
    }
QN_SAD_AVX2_SIZES(QN_SAD_DEFINE_AVX2)

} // namespace qn
