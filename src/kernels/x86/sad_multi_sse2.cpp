// SSE2 multi-block SAD kernels: each source vector is loaded once and
// compared with the same part of every reference block.
#include <emmintrin.h>

#include <cstring>

#include "kernels/sad_multi.h"

namespace qn {

namespace {

inline __m128i load16(const uint8_t *p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load32(const uint8_t *p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load64(const uint8_t *p) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

inline __m128i loadu(const uint8_t *p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Rows of a narrow block gathered into one vector: `rows` rows of `bytes`
// bytes each (bytes x rows <= 16), pitch apart, from the low end up.
template <int Bytes, int Rows>
inline __m128i gatherRows(const uint8_t *p, intptr_t pitch) noexcept {
    static_assert(Bytes * Rows <= 16);
    if constexpr (Bytes == 2) {
        __m128i v = _mm_unpacklo_epi16(load16(p), load16(p + pitch));
        if constexpr (Rows == 4)
            v = _mm_unpacklo_epi32(v, _mm_unpacklo_epi16(load16(p + 2 * pitch), load16(p + 3 * pitch)));
        else
            static_assert(Rows == 2);
        return v;
    } else if constexpr (Bytes == 4) {
        __m128i v = _mm_unpacklo_epi32(load32(p), load32(p + pitch));
        if constexpr (Rows == 4)
            v = _mm_unpacklo_epi64(v, _mm_unpacklo_epi32(load32(p + 2 * pitch), load32(p + 3 * pitch)));
        else
            static_assert(Rows == 2);
        return v;
    } else {
        static_assert(Bytes == 8 && Rows == 2);
        return _mm_unpacklo_epi64(load64(p), load64(p + pitch));
    }
}

// sads[i] = the sum of the 32-bit lanes 0 and 2 of acc[i] (the two 64-bit
// halves of _mm_sad_epu8 sums, each below 2^32).
template <int N>
inline void storeSadSums(const __m128i (&acc)[N], uint32_t *sads) noexcept {
    const __m128i ab = _mm_add_epi64(_mm_unpacklo_epi64(acc[0], acc[1]), _mm_unpackhi_epi64(acc[0], acc[1]));
    sads[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(ab));
    sads[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(ab, ab)));
    const __m128i c = _mm_add_epi64(acc[2], _mm_unpackhi_epi64(acc[2], acc[2]));
    sads[2] = static_cast<uint32_t>(_mm_cvtsi128_si32(c));
    if constexpr (N == 4) {
        const __m128i d = _mm_add_epi64(acc[3], _mm_unpackhi_epi64(acc[3], acc[3]));
        sads[3] = static_cast<uint32_t>(_mm_cvtsi128_si32(d));
    }
}

// 8-bit samples (the reference operand first: its register is the one
// psadbw may overwrite). Packed: the source rows lie end to end (8-wide blocks load
// two of them at once); otherwise srcPitch is honoured.
template <int W, int H, int N, bool Packed>
void sadMultiU8(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs, intptr_t refPitch,
                uint32_t *sads) noexcept {
    const uint8_t *ref[N];
    __m128i acc[N];
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
        ref[i] = refs[i];
        acc[i] = _mm_setzero_si128();
    }
    if constexpr (W == 2 || W == 4) {
        // Up to four rows per vector.
        constexpr int rows = H < 4 ? H : 4;
        for (int y = 0; y < H; y += rows) {
            const __m128i s = gatherRows<W, rows>(src, srcPitch);
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i) {
                acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(gatherRows<W, rows>(ref[i], refPitch), s));
                ref[i] += rows * refPitch;
            }
            src += rows * srcPitch;
        }
    } else if constexpr (W == 8 && H == 1) {
        const __m128i s = load64(src);
        #pragma GCC unroll 4
        for (int i = 0; i < N; ++i)
            acc[i] = _mm_sad_epu8(load64(ref[i]), s);
    } else if constexpr (W == 8) {
#pragma GCC unroll 8
        for (int y = 0; y < H; y += 2) {
            const __m128i s = Packed ? loadu(src) : gatherRows<8, 2>(src, srcPitch);
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i) {
                acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(gatherRows<8, 2>(ref[i], refPitch), s));
                ref[i] += 2 * refPitch;
            }
            src += Packed ? 16 : 2 * srcPitch;
        }
    } else {
        static_assert(W % 16 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 8
            for (int x = 0; x < W; x += 16) {
                const __m128i s = loadu(src + x);
                #pragma GCC unroll 4
                for (int i = 0; i < N; ++i)
                    acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(loadu(ref[i] + x), s));
            }
            src += srcPitch;
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i)
                ref[i] += refPitch;
        }
    }
    storeSadSums<N>(acc, sads);
}

inline __m128i absDiffU16(__m128i a, __m128i b) noexcept {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
}

// Pairs of 16-bit differences into 32-bit lanes: each difference is biased
// into the signed range so that one multiply-add sums a pair; the bias,
// 2^16 per pair, is taken back once at the end (all in wrapping 32-bit
// arithmetic, exact because every true sum is below 2^32).
inline __m128i addPairsU16(__m128i acc, __m128i d) noexcept {
    const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm_add_epi32(acc, _mm_madd_epi16(_mm_xor_si128(d, bias), _mm_set1_epi16(1)));
}

// sads[i] = the sum of the four 32-bit lanes of acc[i], plus `correction`.
template <int N>
inline void storeLaneSums(const __m128i (&acc)[N], uint32_t correction, uint32_t *sads) noexcept {
    const __m128i c = N == 4 ? acc[3] : _mm_setzero_si128();
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(acc[2], c), _mm_unpackhi_epi32(acc[2], c));
    __m128i s = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    s = _mm_add_epi32(s, _mm_set1_epi32(static_cast<int32_t>(correction)));
    if constexpr (N == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sads), s);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(sads), s);
        sads[2] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
    }
}

// 16-bit samples, both pitches honoured.
template <int W, int H, int N>
void sadMultiU16(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs, intptr_t refPitch,
                 uint32_t *sads) noexcept {
    const uint8_t *ref[N];
    __m128i acc[N];
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
        ref[i] = refs[i];
        acc[i] = _mm_setzero_si128();
    }
    if constexpr (W == 4) {
        for (int y = 0; y < H; y += 2) {
            const __m128i s = gatherRows<8, 2>(src, srcPitch);
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i) {
                acc[i] = addPairsU16(acc[i], absDiffU16(s, gatherRows<8, 2>(ref[i], refPitch)));
                ref[i] += 2 * refPitch;
            }
            src += 2 * srcPitch;
        }
    } else {
        static_assert(W % 8 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 16
            for (int x = 0; x < W * 2; x += 16) {
                const __m128i s = loadu(src + x);
                #pragma GCC unroll 4
                for (int i = 0; i < N; ++i)
                    acc[i] = addPairsU16(acc[i], absDiffU16(s, loadu(ref[i] + x)));
            }
            src += srcPitch;
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i)
                ref[i] += refPitch;
        }
    }
    // Every pair of samples added -2^16 (two biases of -2^15).
    constexpr uint32_t pairs = uint32_t(W) * uint32_t(H) / 2;
    storeLaneSums<N>(acc, pairs * 65536u, sads);
}

} // namespace

#define QN_SAD_MULTI_DEFINE_SSE2_U8(w, h)                                                                     \
    void sadX3_##w##x##h##u8Sse2(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        sadMultiU8<w, h, 3, w == 8>(s, sp, r, rp, out);                                                      \
    }                                                                                                         \
    void sadX4_##w##x##h##u8Sse2(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        sadMultiU8<w, h, 4, w == 8>(s, sp, r, rp, out);                                                      \
    }
QN_SAD_SIZES(QN_SAD_MULTI_DEFINE_SSE2_U8)

#define QN_SAD_MULTI_DEFINE_SSE2_U16(w, h)                                                                    \
    void sadX3_##w##x##h##u16Sse2(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,       \
                                  uint32_t *out) noexcept {                                                   \
        sadMultiU16<w, h, 3>(s, sp, r, rp, out);                                                             \
    }                                                                                                         \
    void sadX4_##w##x##h##u16Sse2(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,       \
                                  uint32_t *out) noexcept {                                                   \
        sadMultiU16<w, h, 4>(s, sp, r, rp, out);                                                             \
    }
QN_SAD_MULTI_SSE2_U16_SIZES(QN_SAD_MULTI_DEFINE_SSE2_U16)

} // namespace qn
