// Bodies of the SSE2 8-bit SAD kernels that read a packed first block and
// of the 4-wide ones, shared by their kernel file and by the block search
// drivers that call a plane's kernels directly, and the chroma pair forms of
// those drivers (U and V of one candidate in one sum). SSE2 is part of baseline
// x86-64, so every file may inline them.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace qn::sse2 {

[[gnu::always_inline]] inline __m128i load32(const uint8_t *p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

[[gnu::always_inline]] inline __m128i load64(const uint8_t *p) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

[[gnu::always_inline]] inline __m128i loadu(const uint8_t *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Two 8-byte rows side by side in one vector.
[[gnu::always_inline]] inline __m128i load64x2(const uint8_t *row0, const uint8_t *row1) noexcept {
    return _mm_unpacklo_epi64(load64(row0), load64(row1));
}

[[gnu::always_inline]] inline uint32_t sumLanes64(__m128i acc) noexcept {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc))));
}

// The two sums of one _mm_sad_epu8 (each below 2^16, in words 0 and 4).
[[gnu::always_inline]] inline uint32_t sumSadHalves(__m128i sad) noexcept {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sad)) + static_cast<uint32_t>(_mm_extract_epi16(sad, 4));
}

// Four 4-byte rows, pitch apart, in one vector.
[[gnu::always_inline]] inline __m128i load32x4(const uint8_t *p, intptr_t pitch) noexcept {
    const uint8_t *q = p + 2 * pitch;
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(load32(p), load32(p + pitch)),
                              _mm_unpacklo_epi32(load32(q), load32(q + pitch)));
}

// 8-bit samples; the first block is packed (row y at src + y * W).
template <int W, int H>
[[gnu::always_inline]] inline uint32_t sadU8Packed(const uint8_t *src, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 4) {
        static_assert(H == 2);
        const __m128i r = _mm_unpacklo_epi32(load32(ref), load32(ref + refPitch));
        acc = _mm_sad_epu8(load64(src), r);
    } else if constexpr (W == 8 && H == 1) {
        acc = _mm_sad_epu8(load64(src), load64(ref));
    } else if constexpr (W == 8) {
#pragma GCC unroll 8
        for (int y = 0; y < H; y += 2) {
            const __m128i r = load64x2(ref, ref + refPitch);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(src), r));
            src += 16;
            ref += 2 * refPitch;
        }
    } else {
        static_assert(W % 16 == 0);
        for (int y = 0; y < H; ++y) {
#pragma GCC unroll 8
            for (int x = 0; x < W; x += 16)
                acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(src + x), loadu(ref + x)));
            src += W;
            ref += refPitch;
        }
    }
    return sumLanes64(acc);
}

// 4-wide 8-bit rows, both pitches honoured: four rows per vector.
template <int H>
[[gnu::always_inline]] inline uint32_t sad4xH(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref,
                                              intptr_t refPitch) noexcept {
    static_assert(H == 4 || H == 8);
    __m128i acc = _mm_sad_epu8(load32x4(src, srcPitch), load32x4(ref, refPitch));
    if constexpr (H == 8)
        acc = _mm_add_epi16(
            acc, _mm_sad_epu8(load32x4(src + 4 * srcPitch, srcPitch), load32x4(ref + 4 * refPitch, refPitch)));
    // Each half sums at most 16 differences of 255: 16-bit words suffice.
    return sumSadHalves(acc);
}

// The chroma pair of one candidate, U and V summed: 4x4 blocks whose first
// blocks are packed (16 bytes each), so each is one load. The four halves
// sum at most 32 differences of 255 each: 16-bit words suffice.
[[gnu::always_inline]] inline uint32_t sad4x4PackedPair(const uint8_t *srcU, const uint8_t *refU, intptr_t pitchU,
                                                        const uint8_t *srcV, const uint8_t *refV,
                                                        intptr_t pitchV) noexcept {
    const __m128i u = _mm_sad_epu8(loadu(srcU), load32x4(refU, pitchU));
    const __m128i v = _mm_sad_epu8(loadu(srcV), load32x4(refV, pitchV));
    return sumSadHalves(_mm_add_epi16(u, v));
}

// The same for W x H blocks of sadU8Packed's sizes: one sum of both.
template <int W, int H>
[[gnu::always_inline]] inline uint32_t sadU8PackedPair(const uint8_t *srcU, const uint8_t *refU, intptr_t pitchU,
                                                       const uint8_t *srcV, const uint8_t *refV,
                                                       intptr_t pitchV) noexcept {
    static_assert(W == 8 && H % 2 == 0, "8-wide blocks of an even height");
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int y = 0; y < H; y += 2) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(srcU), load64x2(refU, refU + pitchU)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(loadu(srcV), load64x2(refV, refV + pitchV)));
        srcU += 16;
        srcV += 16;
        refU += 2 * pitchU;
        refV += 2 * pitchV;
    }
    return sumLanes64(acc);
}

} // namespace qn::sse2
