// AVX2 Degrain members (8-bit samples, sixteen 16-bit lanes).
#include <immintrin.h>

#include "degrain/degrain_kernels.h"

namespace qn {

namespace {

// Weighs and sums one register of widened samples; the references follow the source.
template <int N>
inline __m256i weighStep(__m256i s, const __m256i *r, __m256i ws, const __m256i *wr, __m256i round) noexcept {
    __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(s, ws), round);
    for (int i = 0; i < N; i++)
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(r[i], wr[i]));
    return _mm256_srli_epi16(sum, 8);
}

inline __m256i widen16(const uint8_t *p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Two 8-sample rows, row0 in the low half and row1 in the high half.
inline __m256i widen8x2(const uint8_t *row0, const uint8_t *row1) noexcept {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row0));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row1));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
}

template <int W, int H, int N>
void degrainAvx2(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                 const int *refPitches, int srcWeight, const int *refWeights) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi16(128);
    const __m256i ws = _mm256_set1_epi16(static_cast<short>(srcWeight));
    __m256i wr[N];
    const uint8_t *row[N];
    intptr_t pitch[N];
    for (int i = 0; i < N; i++) {
        wr[i] = _mm256_set1_epi16(static_cast<short>(refWeights[i]));
        row[i] = refs[i];
        pitch[i] = refPitches[i];
    }
    const intptr_t dp = dstPitch;
    const intptr_t sp = srcPitch;
    if constexpr (W == 8) {
        static_assert(H % 2 == 0, "the 8-wide form works on row pairs");
        for (int y = 0; y < H; y += 2) {
            __m256i r[N];
            for (int i = 0; i < N; i++)
                r[i] = widen8x2(row[i], row[i] + pitch[i]);
            const __m256i sum = weighStep<N>(widen8x2(src, src + sp), r, ws, wr, round);
            const __m256i packed = _mm256_packus_epi16(sum, zero);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + dp), _mm256_extracti128_si256(packed, 1));
            dst += 2 * dp;
            src += 2 * sp;
            for (int i = 0; i < N; i++)
                row[i] += 2 * pitch[i];
        }
    } else {
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x += 16) {
                __m256i r[N];
                for (int i = 0; i < N; i++)
                    r[i] = widen16(row[i] + x);
                const __m256i sum = weighStep<N>(widen16(src + x), r, ws, wr, round);
                const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sum, zero), 0x08);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm256_castsi256_si128(packed));
            }
            dst += dp;
            src += sp;
            for (int i = 0; i < N; i++)
                row[i] += pitch[i];
        }
    }
}

#define QN_DEGRAIN_AVX2_ROW(w, h) {kernelKey(w, h, 8, 2), degrainAvx2<w, h, N>},

template <int N>
constexpr DegrainKernelEntry avx2Rows[] = {QN_DEGRAIN_SIZES_WIDE(QN_DEGRAIN_AVX2_ROW)};

#undef QN_DEGRAIN_AVX2_ROW

} // namespace

constinit const DegrainKernelMap g_degrainAvx2KernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<avx2Rows<2>>(), makeKernelMap<avx2Rows<4>>(), makeKernelMap<avx2Rows<6>>()};

} // namespace qn
