// AVX2 multi-block SAD kernels for blocks of 16 samples wide and more: each
// 32-byte source vector is loaded once and compared with every reference.
#include <immintrin.h>

#include "kernels/sad_multi.h"

namespace qn {

namespace {

// Compares one source block with three or four reference blocks in a single pass and writes one
// sum of absolute differences per reference. Both kernels keep a row pointer and an accumulator
// per reference, load a source vector once and use it against each reference before moving on. The
// 8-bit path gathers 64-bit PSADBW sums and reduces them through storeSadSums; the 16-bit path
// gathers biased 32-bit pair sums and removes the bias in its own reduction.
inline __m256i loadu256(const uint8_t *p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline __m128i loadu128(const uint8_t *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Two 16-byte rows, pitch apart, in one vector.
inline __m256i loadRowPair(const uint8_t *p, intptr_t pitch) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu128(p)), loadu128(p + pitch), 1);
}

// The four 64-bit lanes of a, b, c, d reduced to their sums in the 64-bit
// lanes of one vector (each sum below 2^32).
inline __m256i sumLanes64x4(__m256i a, __m256i b, __m256i c, __m256i d) noexcept {
    // unpacklo gives [a0 b0 | a2 b2] and unpackhi [a1 b1 | a3 b3]; adding them sums neighbouring
    // lanes of a and b without leaving the 128-bit halves.
    const __m256i ab = _mm256_add_epi64(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
    const __m256i cd = _mm256_add_epi64(_mm256_unpacklo_epi64(c, d), _mm256_unpackhi_epi64(c, d));
    // ab: [a01 b01 | a23 b23], cd: [c01 d01 | c23 d23]
    return _mm256_add_epi64(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
}

template <int N>
inline void storeSadSums(const __m256i (&acc)[N], uint32_t *sads) noexcept {
    // With three references a zero vector takes the fourth place, and its sum is not stored.
    const __m256i s = sumLanes64x4(acc[0], acc[1], acc[2], N == 4 ? acc[3] : _mm256_setzero_si256());
    // 32-bit lanes 0, 2, 4, 6 hold the sums.
    const __m256i packed = _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    const __m128i v = _mm256_castsi256_si128(packed);
    if constexpr (N == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sads), v);
    } else {
        // Two sums go out as 8 bytes and the third separately, so the three-reference form writes
        // exactly 12 bytes and sads needs no fourth element.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(sads), v);
        sads[2] = static_cast<uint32_t>(_mm_extract_epi32(v, 2));
    }
}

template <int W, int H, int N>
void sadMultiU8(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs, intptr_t refPitch,
                uint32_t *sads) noexcept {
    const uint8_t *ref[N];
    __m256i acc[N];
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
        // The row pointers are local copies, so advancing them leaves the caller's refs array
        // unchanged.
        ref[i] = refs[i];
        acc[i] = _mm256_setzero_si256();
    }
    if constexpr (W == 16) {
        // Each step takes two rows; an odd height would read and count one row past the block.
        static_assert(H % 2 == 0);
#pragma GCC unroll 16
        for (int y = 0; y < H; y += 2) {
            const __m256i s = loadRowPair(src, srcPitch);
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i) {
                acc[i] = _mm256_add_epi64(acc[i], _mm256_sad_epu8(s, loadRowPair(ref[i], refPitch)));
                ref[i] += 2 * refPitch;
            }
            src += 2 * srcPitch;
        }
    } else {
        static_assert(W % 32 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 4
            for (int x = 0; x < W; x += 32) {
                // Source rows are reached through srcPitch, so the source block need not be packed
                // here.
                const __m256i s = loadu256(src + x);
                #pragma GCC unroll 4
                for (int i = 0; i < N; ++i)
                    acc[i] = _mm256_add_epi64(acc[i], _mm256_sad_epu8(s, loadu256(ref[i] + x)));
            }
            src += srcPitch;
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i)
                ref[i] += refPitch;
        }
    }
    storeSadSums<N>(acc, sads);
}

// Unsigned saturating subtraction clamps the negative direction to zero, so one operand of the OR
// is always zero and the other is the difference: for 5 and 9 the two results are 0 and 4, giving
// 4.
inline __m256i absDiffU16(__m256i a, __m256i b) noexcept {
    return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
}

// As in the SSE2 kernels: biased pairs summed by one multiply-add, the bias
// taken back at the end in wrapping 32-bit arithmetic.
inline __m256i addPairsU16(__m256i acc, __m256i d) noexcept {
    // The multiply-add treats its inputs as signed, so a difference of 65535 would count as -1.
    // Flipping the top bit subtracts 32768 from each value instead: the pair 65535 and 0 becomes
    // 32767 and -32768, which sums to -1, and adding back 65536 gives 65535.
    const __m256i bias = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_xor_si256(d, bias), _mm256_set1_epi16(1)));
}

template <int W, int H, int N>
void sadMultiU16(const uint8_t *src, intptr_t srcPitch, const uint8_t *const *refs, intptr_t refPitch,
                 uint32_t *sads) noexcept {
    // Rows are read in whole 32-byte vectors, which hold 16 samples of two bytes, so other widths
    // would be read past their end.
    static_assert(W % 16 == 0);
    const uint8_t *ref[N];
    __m256i acc[N];
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
        ref[i] = refs[i];
        acc[i] = _mm256_setzero_si256();
    }
    for (int y = 0; y < H; ++y) {
#pragma GCC unroll 8
        // x counts bytes, not samples, hence W * 2; the pitches are added to byte pointers and are
        // in bytes as well.
        for (int x = 0; x < W * 2; x += 32) {
            const __m256i s = loadu256(src + x);
            #pragma GCC unroll 4
            for (int i = 0; i < N; ++i)
                acc[i] = addPairsU16(acc[i], absDiffU16(s, loadu256(ref[i] + x)));
        }
        src += srcPitch;
        #pragma GCC unroll 4
        for (int i = 0; i < N; ++i)
            ref[i] += refPitch;
    }
    // Eight 32-bit lanes per block: fold to four, then as four 64-bit pairs.
    __m128i a[N];
    #pragma GCC unroll 4
    for (int i = 0; i < N; ++i)
        a[i] = _mm_add_epi32(_mm256_castsi256_si128(acc[i]), _mm256_extracti128_si256(acc[i], 1));
    // The zero vector only fills the fourth column when N is 3.
    const __m128i c = N == 4 ? a[3] : _mm_setzero_si128();
    // Interleaving and adding gives t0 = [a0+a2, b0+b2, a1+a3, b1+b3]; t1 has the same layout for
    // the other two blocks. The next step adds the matching halves, leaving one total per lane in
    // reference order.
    const __m128i t0 = _mm_add_epi32(_mm_unpacklo_epi32(a[0], a[1]), _mm_unpackhi_epi32(a[0], a[1]));
    const __m128i t1 = _mm_add_epi32(_mm_unpacklo_epi32(a[2], c), _mm_unpackhi_epi32(a[2], c));
    __m128i s = _mm_add_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1));
    // Each pair of samples left the accumulator 65536 too low. A 16x16 block has 128 pairs, so
    // 8388608 is added to each total. The correction must match the number of addPairsU16 lanes
    // summed, so it depends on the whole block being covered exactly once.
    constexpr uint32_t pairs = uint32_t(W) * uint32_t(H) / 2;
    s = _mm_add_epi32(s, _mm_set1_epi32(static_cast<int32_t>(pairs * 65536u)));
    if constexpr (N == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sads), s);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(sads), s);
        sads[2] = static_cast<uint32_t>(_mm_extract_epi32(s, 2));
    }
}

} // namespace

// Defines the three- and four-reference functions for one size together; body selects the 8-bit or
// 16-bit kernel and suffix completes the function name.
#define QN_SAD_MULTI_DEFINE_AVX2(w, h, suffix, body)                                                          \
    void sadX3_##w##x##h##suffix(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        body<w, h, 3>(s, sp, r, rp, out);                                                                    \
    }                                                                                                         \
    void sadX4_##w##x##h##suffix(const uint8_t *s, intptr_t sp, const uint8_t *const *r, intptr_t rp,        \
                                 uint32_t *out) noexcept {                                                    \
        body<w, h, 4>(s, sp, r, rp, out);                                                                    \
    }
#define QN_SAD_MULTI_DEFINE_AVX2_U8(w, h) QN_SAD_MULTI_DEFINE_AVX2(w, h, u8Avx2, sadMultiU8)
#define QN_SAD_MULTI_DEFINE_AVX2_U16(w, h) QN_SAD_MULTI_DEFINE_AVX2(w, h, u16Avx2, sadMultiU16)
// The 8-bit and 16-bit kernels have separate size lists; a size added to either must satisfy the
// static_asserts of its kernel.
QN_SAD_MULTI_AVX2_SIZES(QN_SAD_MULTI_DEFINE_AVX2_U8)
QN_SAD_MULTI_AVX2_U16_SIZES(QN_SAD_MULTI_DEFINE_AVX2_U16)

} // namespace qn
