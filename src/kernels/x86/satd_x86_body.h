// The 8-bit SATD kernels of the 128-bit multiply-add variants, included by
// one file per instruction set and compiled there with that set's flags
// (after that set's intrinsics header).
//
// The last horizontal butterfly stage is replaced by max(|a|, |b|), which is
// (|a + b| + |a - b|) / 2: the halving of the SATD comes for free. Every
// accumulator lane receives at most 16 maxima of at most 2040 for a 16x16
// block, so the 16-bit lanes never wrap.
//
// Everything here has internal linkage: this file is meant to be compiled
// once per instruction set.

namespace {

// A file whose set has better forms of the two lane helpers below defines
// them, with the same results, in its own anonymous namespace and defines
// QN_SATD_OWN_LANE_HELPERS before including this file.
#ifndef QN_SATD_OWN_LANE_HELPERS
// Lane 2j of the result holds max(a[2j], a[2j + 1]) and lane 2j + 1
// max(b[2j], b[2j + 1]). The pairs are merged with a word blend where the
// set has one, else with a mask of the upper 16 bits of each 32-bit element.
inline __m128i pairMax(__m128i a, __m128i b) noexcept {
#if defined(__SSE4_1__)
    const __m128i x = _mm_blend_epi16(a, b, 0xAA);
#else
    const __m128i high = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
    const __m128i x = _mm_or_si128(_mm_andnot_si128(high, a), _mm_and_si128(high, b));
#endif
    const __m128i y = _mm_or_si128(_mm_srli_epi32(a, 16), _mm_slli_epi32(b, 16));
    return _mm_max_epi16(x, y);
}

// The sum of the eight signed lanes.
inline uint32_t reduceLanes(__m128i acc) noexcept {
    __m128i s = _mm_madd_epi16(acc, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}
#endif

alignas(16) constexpr int8_t kPattern4[16] = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1};
alignas(16) constexpr int8_t kPattern8[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1};

inline __m128i patternVector(const int8_t *p) noexcept {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i load32Satd(const uint8_t *p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

inline __m128i load64Satd(const uint8_t *p) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// One row of eight samples minus the reference's, after the first horizontal
// stage: lanes 0..3 the pair sums, lanes 4..7 the pair differences.
inline __m128i firstStageRow8(const uint8_t *s, const uint8_t *r, __m128i pattern) noexcept {
    const __m128i a = load64Satd(s);
    const __m128i b = load64Satd(r);
    return _mm_sub_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi64(a, a), pattern),
                         _mm_maddubs_epi16(_mm_unpacklo_epi64(b, b), pattern));
}

// Rows r..r+3, columns c..c+7: adds 16 maxima (two per lane) into acc.
inline __m128i pass8x4(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch,
                       __m128i acc) noexcept {
    const __m128i pattern = patternVector(kPattern8);
    const __m128i r0 = firstStageRow8(src, ref, pattern);
    const __m128i r1 = firstStageRow8(src + srcPitch, ref + refPitch, pattern);
    const __m128i r2 = firstStageRow8(src + 2 * srcPitch, ref + 2 * refPitch, pattern);
    const __m128i r3 = firstStageRow8(src + 3 * srcPitch, ref + 3 * refPitch, pattern);
    const __m128i a = _mm_add_epi16(r0, r1), b = _mm_sub_epi16(r1, r0);
    const __m128i c = _mm_add_epi16(r2, r3), d = _mm_sub_epi16(r3, r2);
    const __m128i v0 = _mm_abs_epi16(_mm_add_epi16(a, c));
    const __m128i v2 = _mm_abs_epi16(_mm_sub_epi16(c, a));
    const __m128i v1 = _mm_abs_epi16(_mm_add_epi16(b, d));
    const __m128i v3 = _mm_abs_epi16(_mm_sub_epi16(d, b));
    acc = _mm_add_epi16(acc, pairMax(v0, v2));
    return _mm_add_epi16(acc, pairMax(v1, v3));
}

// Rows 0 and 1 (or 2 and 3) of a 4-wide block, each row's four samples twice.
inline __m128i rows4x2(const uint8_t *p, intptr_t pitch) noexcept {
    const __m128i a = load32Satd(p);
    const __m128i b = load32Satd(p + pitch);
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, a), _mm_unpacklo_epi32(b, b));
}

inline uint32_t satd4x4Body(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    const __m128i pattern = patternVector(kPattern4);
    // Per row: s0 + s1, s2 + s3, s0 - s1, s2 - s3.
    const __m128i p01 = _mm_sub_epi16(_mm_maddubs_epi16(rows4x2(src, srcPitch), pattern),
                                      _mm_maddubs_epi16(rows4x2(ref, refPitch), pattern));
    const __m128i p23 = _mm_sub_epi16(_mm_maddubs_epi16(rows4x2(src + 2 * srcPitch, srcPitch), pattern),
                                      _mm_maddubs_epi16(rows4x2(ref + 2 * refPitch, refPitch), pattern));
    const __m128i x = _mm_add_epi16(p01, p23); // rows 0 + 2 | 1 + 3
    const __m128i y = _mm_sub_epi16(p23, p01); // rows 2 - 0 | 3 - 1
    const __m128i u = _mm_unpacklo_epi64(x, y);
    const __m128i w = _mm_unpackhi_epi64(x, y);
    const __m128i v0 = _mm_abs_epi16(_mm_add_epi16(u, w));
    const __m128i v2 = _mm_abs_epi16(_mm_sub_epi16(w, u));
    return reduceLanes(pairMax(v0, v2));
}

template <int W, int H>
uint32_t satdBody(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int x = 0; x < W; x += 8) {
#pragma GCC unroll 4
        for (int y = 0; y < H; y += 4)
            acc = pass8x4(src + x + y * srcPitch, srcPitch, ref + x + y * refPitch, refPitch, acc);
    }
    return reduceLanes(acc);
}

} // namespace
