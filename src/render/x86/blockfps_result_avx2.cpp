// BlockFPS block results with AVX2: eight samples a step, each in a 32-bit
// lane running the portable formulas unchanged, so every result is the
// portable one. Columns past the last whole group of eight go to the
// portable routine.
#include <immintrin.h>

#include <cstring>

#include "render/blockfps_result.h"

namespace qn {

namespace {

// Eight samples: one row of eight, or (Pairs) four of this row and four of
// the row `pitch` bytes below.
template <typename T, bool Pairs>
inline __m256i loadSamples(const uint8_t *p, intptr_t pitch) noexcept {
    if constexpr (sizeof(T) == 1) {
        __m128i v;
        if constexpr (Pairs) {
            // The four bytes go through memcpy, so exactly four are read from each row, at any
            // alignment. This row fills lanes 0 to 3 and the row below lanes 4 to 7.
            int32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, p + pitch, 4);
            v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
        } else {
            v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        }
        return _mm256_cvtepu8_epi32(v);
    } else {
        __m128i v;
        if constexpr (Pairs)
            v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + pitch)));
        else
            v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        return _mm256_cvtepu16_epi32(v);
    }
}

// Mask entries are bytes whatever the sample type, so this loads as uint8_t even for 16-bit
// samples, and the caller offsets mask pointers by columns, not by sample bytes.
template <bool Pairs>
inline __m256i loadMask(const uint8_t *p, intptr_t pitch) noexcept {
    return loadSamples<uint8_t, Pairs>(p, pitch);
}

// Lanes hold results no larger than the largest sample, so the packs never
// saturate.
template <typename T, bool Pairs>
inline void storeSamples(uint8_t *p, intptr_t pitch, __m256i v) noexcept {
    // Packing the two 128-bit halves keeps lanes 0 to 7 in order, with no permute needed
    // afterwards.
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    if constexpr (sizeof(T) == 1) {
        const __m128i bytes = _mm_packus_epi16(words, words);
        if constexpr (Pairs) {
            // Mirrors the layout of loadSamples: bytes 0 to 3 belong to this row, bytes 4 to 7 to
            // the row below.
            const int32_t a = _mm_cvtsi128_si32(bytes), b = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
            std::memcpy(p, &a, 4);
            std::memcpy(p + pitch, &b, 4);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), bytes);
        }
    } else {
        if constexpr (Pairs) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p), words);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(p + pitch), _mm_srli_si128(words, 8));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), words);
        }
    }
}

// Equals c limited to the range between a and b: for 10, 50 and 30 it is max(10, min(50, 30)) =
// 30, and with c = 70 it is max(10, 50) = 50.
inline __m256i median3(__m256i a, __m256i b, __m256i c) noexcept {
    return _mm256_max_epu32(_mm256_min_epu32(a, b), _mm256_min_epu32(_mm256_max_epu32(a, b), c));
}

// t and it add up to 256. c255 serves both as the full mask value and as the amount added before a
// shift to round up.
struct Weights {
    __m256i t, it, c255;
};

// Rounds down: 100 and 50 with t = 64 give (6400 + 9600) >> 8 = 62. Even 65535 x 256 fits a 32-bit
// lane, so 16-bit samples need no wider arithmetic.
inline __m256i timeBlend(__m256i later, __m256i earlier, const Weights &w) noexcept {
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(later, w.t), _mm256_mullo_epi32(earlier, w.it)), 8);
}

// (a x m + b x (255 - m) + 255) >> 8
inline __m256i maskMix(__m256i a, __m256i b, __m256i m, const Weights &w) noexcept {
    // Adding 255 lets byte samples pass unchanged at both mask ends: with m = 0 and b = 100 the
    // sum is 25500 + 255, and the shift gives 100 again.
    const __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(a, m), _mm256_mullo_epi32(b, _mm256_sub_epi32(w.c255, m)));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, w.c255), 8);
}

// Each mask replaces its own source with the opposite one: mB = 0 keeps B and mB = 255 takes F,
// and likewise mF for F. The time weights apply after that, so two zero masks leave a plain blend
// of B and F.
inline __m256i swapped(__m256i B, __m256i F, __m256i mB, __m256i mF, const Weights &w) noexcept {
    return timeBlend(maskMix(F, B, mB, w), maskMix(B, F, mF, w), w);
}

// Passed by value, so groups can advance its own copy row by row. All are byte pointers because
// the pitches are added to them as bytes.
struct Pointers {
    uint8_t *dst;
    const uint8_t *b, *f, *n, *p, *mb, *mf, *mc;
};

// groupCount groups of eight columns in each of `height` rows, or (Pairs)
// one group of four columns in each of height / 2 pairs of rows.
template <typename T, int Mode, bool Pairs>
void groups(Pointers q, const int32_t pitch[6], int32_t groupCount, int32_t height, const Weights &w,
            int32_t shift) noexcept {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const int rowStep = Pairs ? 2 : 1;
    // With pairs, an odd height leaves its last row untouched: height 5 handles rows 0 to 3, and
    // the caller finishes row 4.
    for (int32_t y = 0; y + rowStep <= height; y += rowStep) {
        for (int32_t g = 0; g < groupCount; g++) {
            const int x = 8 * g;
            const int xs = x * int(sizeof(T));
            auto samples = [&](const uint8_t *row, int k) { return loadSamples<T, Pairs>(row + xs, pitch[k]); };
            auto mask = [&](const uint8_t *row) { return loadMask<Pairs>(row + x, pitch[5]); };
            __m256i r;
            // Shows the mask itself, scaled to the sample depth; no source picture is read.
            if constexpr (Mode == 5) {
                r = _mm256_sll_epi32(mask(q.mc), count);
            } else {
                const __m256i B = samples(q.b, 1), F = samples(q.f, 2);
                if constexpr (Mode == 0) {
                    r = timeBlend(B, F, w);
                } else if constexpr (Mode == 1) {
                    // The blend of B and F is held between the p and n samples.
                    r = median3(samples(q.p, 4), samples(q.n, 3), timeBlend(B, F, w));
                } else if constexpr (Mode == 2) {
                    // The reverse of mode 1: the blend of n and p is held between B and F.
                    r = median3(B, F, timeBlend(samples(q.n, 3), samples(q.p, 4), w));
                } else if constexpr (Mode == 3) {
                    r = swapped(B, F, mask(q.mb), mask(q.mf), w);
                } else {
                    const __m256i N = samples(q.n, 3), P = samples(q.p, 4);
                    // Not timeBlend, because this one rounds up: 101 and 100 at equal weights give
                    // 101 here and 100 there. Swapping one for the other would change results
                    // against the portable routine.
                    const __m256i s = _mm256_srli_epi32(
                        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(N, w.t), _mm256_mullo_epi32(P, w.it)),
                                         w.c255),
                        8);
                    r = maskMix(s, swapped(B, F, mask(q.mb), mask(q.mf), w), mask(q.mc), w);
                }
            }
            storeSamples<T, Pairs>(q.dst + xs, pitch[0], r);
        }
        q.dst += rowStep * pitch[0];
        q.b += rowStep * pitch[1];
        q.f += rowStep * pitch[2];
        q.n += rowStep * pitch[3];
        q.p += rowStep * pitch[4];
        q.mb += rowStep * pitch[5];
        q.mf += rowStep * pitch[5];
        q.mc += rowStep * pitch[5];
    }
}

template <typename T, bool Pairs>
void groupsOfMode(int32_t mode, Pointers q, const int32_t pitch[6], int32_t groupCount, int32_t height,
                  const Weights &w, int32_t shift) noexcept {
    // The mode becomes a template argument here, so the sample loops carry no mode test. The
    // caller has limited mode to 0 to 8, which leaves 5 and 8 for the default.
    switch (mode) {
    case 0:
        return groups<T, 0, Pairs>(q, pitch, groupCount, height, w, shift);
    case 1:
        return groups<T, 1, Pairs>(q, pitch, groupCount, height, w, shift);
    case 2:
        return groups<T, 2, Pairs>(q, pitch, groupCount, height, w, shift);
    case 3:
    case 6:
        return groups<T, 3, Pairs>(q, pitch, groupCount, height, w, shift);
    case 4:
    case 7:
        return groups<T, 4, Pairs>(q, pitch, groupCount, height, w, shift);
    default:
        return groups<T, 5, Pairs>(q, pitch, groupCount, height, w, shift);
    }
}

template <typename T>
void blockFpsResultAvx2(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                        int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                        const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                        int32_t width, int32_t height, int32_t time256, int32_t mode, int32_t bitsPerSample) noexcept {
    // The unsigned cast turns negative modes into large values, so one comparison rejects both
    // ends and dst stays unwritten.
    if (static_cast<uint32_t>(mode) > 8)
        return;
    // Four-sample rows (chroma of 8x8 blocks) go two rows a step.
    const bool pairs = width == 4 && height >= 2;
    // Width 20 gives two groups and leaves four columns; width 2, or a single row of four, gives
    // none and goes entirely to the portable routine.
    const int32_t groupCount = pairs ? 1 : width / 8;
    if (groupCount > 0) {
        const Weights w{_mm256_set1_epi32(time256), _mm256_set1_epi32(256 - time256), _mm256_set1_epi32(255)};
        // Modes without masks walk the mask pointers over a source row.
        const bool masks = mode >= 3;
        const int32_t pitch[6] = {dstPitch, bPitch, fPitch, nPitch, pPitch, masks ? maskPitch : bPitch};
        const Pointers q{dst, b, f, n, p, masks ? maskB : b, masks ? maskF : b, masks ? maskC : b};
        // Used by the mask display alone: at 10 bits the shift is 2 and a mask byte of 255 becomes
        // 1020.
        const int32_t shift = sizeof(T) == 1 ? 0 : bitsPerSample - 8;
        if (pairs)
            groupsOfMode<T, true>(mode, q, pitch, groupCount, height, w, shift);
        else
            groupsOfMode<T, false>(mode, q, pitch, groupCount, height, w, shift);
    }
    // What is left: the columns past the last group of eight, or the last
    // row of an odd height in pairs.
    int32_t x0 = groupCount * 8, y0 = 0;
    // In pairs all four columns are done, so the remainder is counted in rows: height 5 gives y0 =
    // 4, while height 4 gives y0 = 4 and nothing left.
    if (pairs) {
        x0 = 0;
        y0 = height & ~1;
    }
    if (x0 == width || y0 == height)
        return;
    // Sample planes are offset by xb bytes, masks by x0, since a mask entry is one byte at either
    // sample size.
    const intptr_t xb = intptr_t(x0) * intptr_t(sizeof(T));
    auto at = [y0](const uint8_t *ptr, int32_t pitchOf, intptr_t x) { return ptr + intptr_t(y0) * pitchOf + x; };
    const bool masks = mode >= 3;
    const auto portable = sizeof(T) == 1 ? blockFpsResult8 : blockFpsResult16;
    // The remainder is one rectangle: 4 x 16 for a 20 x 16 block, 4 x 1 for a 4 x 5 block. Modes
    // below 3 pass null masks, so no offset is computed from mask pointers they don't use.
    portable(dst + intptr_t(y0) * dstPitch + xb, dstPitch, at(b, bPitch, xb), bPitch, at(f, fPitch, xb), fPitch,
             at(n, nPitch, xb), nPitch, at(p, pPitch, xb), pPitch, masks ? at(maskB, maskPitch, x0) : nullptr,
             maskPitch, masks ? at(maskF, maskPitch, x0) : nullptr, masks ? at(maskC, maskPitch, x0) : nullptr,
             width - x0, height - y0, time256, mode, bitsPerSample);
}

} // namespace

void blockFpsResult8Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                         int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                         const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                         int32_t width, int32_t height, int32_t time256, int32_t mode, int32_t bitsPerSample) noexcept {
    blockFpsResultAvx2<uint8_t>(dst, dstPitch, b, bPitch, f, fPitch, n, nPitch, p, pPitch, maskB, maskPitch, maskF,
                                maskC, width, height, time256, mode, bitsPerSample);
}

// Pitches stay in bytes here too, although samples are two bytes wide.
void blockFpsResult16Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *b, int32_t bPitch, const uint8_t *f,
                          int32_t fPitch, const uint8_t *n, int32_t nPitch, const uint8_t *p, int32_t pPitch,
                          const uint8_t *maskB, int32_t maskPitch, const uint8_t *maskF, const uint8_t *maskC,
                          int32_t width, int32_t height, int32_t time256, int32_t mode,
                          int32_t bitsPerSample) noexcept {
    blockFpsResultAvx2<uint16_t>(dst, dstPitch, b, bPitch, f, fPitch, n, nPitch, p, pPitch, maskB, maskPitch, maskF,
                                 maskC, width, height, time256, mode, bitsPerSample);
}

} // namespace qn
