// AVX2 Degrain members, plain and overlapped (8-bit samples, sixteen 16-bit
// lanes).
#include <immintrin.h>

#include <cstring>

#include "degrain/degrain_kernels.h"

namespace qn {

namespace {

// Weighs and sums one register of widened samples; the references follow the source.
template <int N>
inline __m256i weighStep(__m256i s, const __m256i *r, __m256i ws, const __m256i *wr, __m256i round) noexcept {
    // A lane never exceeds 16 bits unsigned: with weights adding up to 256 the largest sum is 255
    // * 256 + 128 = 65408. For a source of 200 at weight 128 and references of 100 and 50 at
    // weight 64 each, the sum is 25600 + 6400 + 3200 + 128 = 35328, which gives 138.
    __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(s, ws), round);
    for (int i = 0; i < N; i++)
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(r[i], wr[i]));
    // The shift has to be the logical one. A sum of 32768 or more has its top bit set, and an
    // arithmetic shift would turn it into a negative lane that the later pack clamps to 0.
    return _mm256_srli_epi16(sum, 8);
}

// Reads exactly sixteen bytes and keeps the samples in order across both 128-bit halves, so lane k
// is sample k and the window entries line up without a permute.
inline __m256i widen16(const uint8_t *p) noexcept {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Two 8-sample rows, row0 in the low half and row1 in the high half.
inline __m256i widen8x2(const uint8_t *row0, const uint8_t *row1) noexcept {
    // Each load takes eight bytes, so neither row is read past an 8-wide block. The rows are
    // joined before widening because the conversion spreads its low eight bytes over the low half
    // and its high eight over the high half.
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row0));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(row1));
    return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
}

// N is the number of references, twice the radius. 8-wide blocks put two rows in a register, since
// one row would fill only half of it; wider blocks take sixteen samples of one row at a time.
// Every product and sum goes through weighStep.
template <int W, int H, int N>
void degrainAvx2(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                 const int *refPitches, int srcWeight, const int *refWeights) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi16(128);
    const __m256i ws = _mm256_set1_epi16(static_cast<short>(srcWeight));
    __m256i wr[N];
    const uint8_t *row[N];
    // Pitches are widened from int so that the doubled row steps are computed at pointer width and
    // a negative pitch keeps its sign.
    intptr_t pitch[N];
    for (int i = 0; i < N; i++) {
        wr[i] = _mm256_set1_epi16(static_cast<short>(refWeights[i]));
        row[i] = refs[i];
        pitch[i] = refPitches[i];
    }
    const intptr_t dp = dstPitch;
    const intptr_t sp = srcPitch;
    if constexpr (W == 8) {
        // An odd height would make the last pass read and write one row below the block.
        static_assert(H % 2 == 0, "the 8-wide form works on row pairs");
        for (int y = 0; y < H; y += 2) {
            __m256i r[N];
            for (int i = 0; i < N; i++)
                r[i] = widen8x2(row[i], row[i] + pitch[i]);
            const __m256i sum = weighStep<N>(widen8x2(src, src + sp), r, ws, wr, round);
            // The pack works within each 128-bit half, so row0 lands in the low eight bytes of the
            // low half and row1 in the low eight of the high half. That is just where the two
            // stores take them from. The averages are at most 255, so the saturation changes
            // nothing.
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
                // Here both halves belong to one row, and the pack leaves samples 0..7 in quadword
                // 0 and samples 8..15 in quadword 2, with zeros between them. The selector 0x08
                // brings quadwords 0 and 2 together in the low half; without it the store would
                // write eight zeros in place of samples 8..15.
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

// The copy through memcpy allows an unaligned address and reads only the four bytes of the row, so
// a 4-wide block at a plane's edge is not overrun.
inline int32_t load4(const uint8_t *p) noexcept {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline __m128i load64(const void *p) noexcept {
    return _mm_loadl_epi64(static_cast<const __m128i *>(p));
}

inline __m128i load128(const void *p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

// Four 4-sample rows, row k in lanes 4k..4k+3.
inline __m256i widen4x4(const uint8_t *p, intptr_t pitch) noexcept {
    // The setr form takes its arguments from the lowest lane up, which keeps the rows in memory
    // order.
    return _mm256_cvtepu8_epi16(_mm_setr_epi32(load4(p), load4(p + pitch), load4(p + 2 * pitch), load4(p + 3 * pitch)));
}

// Two 4-sample rows in eight lanes.
inline __m128i widen4x2(const uint8_t *p, intptr_t pitch) noexcept {
    // The upper two dwords are zero filler; the conversion reads just the low eight bytes.
    return _mm_cvtepu8_epi16(_mm_setr_epi32(load4(p), load4(p + pitch), 0, 0));
}

// Four rows of four 16-bit entries, row k in lanes 4k..4k+3.
inline __m256i load4x4Entries(const void *row0, intptr_t pitchBytes) noexcept {
    // Serves the accumulator and the window alike. Both hold 16-bit entries, so a row of four is
    // one 8-byte load, and the pitch is in bytes for both.
    const uint8_t *p = static_cast<const uint8_t *>(row0);
    const __m128i lo = _mm_unpacklo_epi64(load64(p), load64(p + pitchBytes));
    const __m128i hi = _mm_unpacklo_epi64(load64(p + 2 * pitchBytes), load64(p + 3 * pitchBytes));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Two rows of sixteen bytes, row0 in the low half.
inline __m256i load128x2(const void *row0, const void *row1) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(row0)), load128(row1), 1);
}

// Low 16 bits of (s x w) >> 6, as the overlap-add computes them.
inline __m256i weighByWindow(__m256i s16, __m256i w) noexcept {
    // The 32-bit product is split over two registers: bits 6..15 come from the low half, bits
    // 16..21 from the high half moved up by 10. For s = 200 and w = 2048 the product is 409600,
    // held as hi = 6 and lo = 16384; the parts are 256 and 6144, together 6400 = 409600 >> 6. The
    // signed high multiply suits both factors, as averages are at most 255 and window entries are
    // int16.
    const __m256i lo = _mm256_mullo_epi16(s16, w);
    const __m256i hi = _mm256_mulhi_epi16(s16, w);
    return _mm256_or_si256(_mm256_srli_epi16(lo, 6), _mm256_slli_epi16(hi, 10));
}

// The eight-lane twin of the overload above, needed by the 4x2 block.
inline __m128i weighByWindow(__m128i s16, __m128i w) noexcept {
    const __m128i lo = _mm_mullo_epi16(s16, w);
    const __m128i hi = _mm_mulhi_epi16(s16, w);
    return _mm_or_si128(_mm_srli_epi16(lo, 6), _mm_slli_epi16(hi, 10));
}

// The weighted average stays in its 16-bit lanes and goes straight into the
// accumulator: 4-wide blocks four rows (4x2: two) per register, 8-wide row
// pairs, wider blocks sixteen samples of a row.
template <int W, int H, int N>
void degrainOverlapAvx2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                        const int *refPitches, int srcWeight, const int *refWeights, const int16_t *window,
                        intptr_t windowPitch) noexcept {
    const uint8_t *row[N];
    intptr_t pitch[N];
    for (int i = 0; i < N; i++) {
        row[i] = refs[i];
        pitch[i] = refPitches[i];
    }
    const intptr_t sp = srcPitch;
    // windowPitch counts int16 entries while accPitch is already in bytes. The window is walked by
    // byte pointer below, so its pitch is doubled once here.
    const intptr_t wp = windowPitch * 2; // in bytes
    const uint8_t *win = reinterpret_cast<const uint8_t *>(window);
    // Two rows of four fill only eight lanes, so this size is done once in 128-bit registers, with
    // the arithmetic of weighStep written out.
    if constexpr (W == 4 && H == 2) {
        __m128i sum = _mm_add_epi16(_mm_mullo_epi16(widen4x2(src, sp), _mm_set1_epi16(static_cast<short>(srcWeight))),
                                    _mm_set1_epi16(128));
        for (int i = 0; i < N; i++)
            sum = _mm_add_epi16(sum, _mm_mullo_epi16(widen4x2(row[i], pitch[i]),
                                                     _mm_set1_epi16(static_cast<short>(refWeights[i]))));
        // Window and accumulator rows are paired in the same order as the samples: row 0 in lanes
        // 0..3, row 1 in lanes 4..7.
        const __m128i w = _mm_unpacklo_epi64(load64(win), load64(win + wp));
        const __m128i a = _mm_unpacklo_epi64(load64(acc), load64(acc + accPitch));
        const __m128i r = _mm_adds_epu16(a, weighByWindow(_mm_srli_epi16(sum, 8), w));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(acc), r);
        // Brings row 1 down from the upper half, because the store writes only the low eight
        // bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(acc + accPitch), _mm_unpackhi_epi64(r, r));
    } else {
        const __m256i round = _mm256_set1_epi16(128);
        const __m256i ws = _mm256_set1_epi16(static_cast<short>(srcWeight));
        __m256i wr[N];
        for (int i = 0; i < N; i++)
            wr[i] = _mm256_set1_epi16(static_cast<short>(refWeights[i]));
        if constexpr (W == 4) {
            // Height 2 has gone to the branch above; any other height must fill whole registers,
            // or the last pass would touch rows below the block.
            static_assert(H % 4 == 0, "the 4-wide form works on four rows");
            for (int y = 0; y < H; y += 4) {
                __m256i r[N];
                for (int i = 0; i < N; i++)
                    r[i] = widen4x4(row[i], pitch[i]);
                const __m256i avg = weighStep<N>(widen4x4(src, sp), r, ws, wr, round);
                const __m256i sum = _mm256_adds_epu16(load4x4Entries(acc, accPitch),
                                                      weighByWindow(avg, load4x4Entries(win, wp)));
                // Each 128-bit half holds two accumulator rows. All four were loaded and added
                // before the first store, and each store writes four entries and leaves the rest
                // of the row alone.
                const __m128i lo = _mm256_castsi256_si128(sum), hi = _mm256_extracti128_si256(sum, 1);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(acc), lo);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(acc + accPitch), _mm_unpackhi_epi64(lo, lo));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(acc + 2 * accPitch), hi);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(acc + 3 * accPitch), _mm_unpackhi_epi64(hi, hi));
                acc += 4 * accPitch;
                win += 4 * wp;
                src += 4 * sp;
                for (int i = 0; i < N; i++)
                    row[i] += 4 * pitch[i];
            }
        } else if constexpr (W == 8) {
            static_assert(H % 2 == 0, "the 8-wide form works on row pairs");
            for (int y = 0; y < H; y += 2) {
                __m256i r[N];
                for (int i = 0; i < N; i++)
                    r[i] = widen8x2(row[i], row[i] + pitch[i]);
                const __m256i avg = weighStep<N>(widen8x2(src, src + sp), r, ws, wr, round);
                // Eight 16-bit entries make a full 16-byte row, so a row pair of the accumulator
                // or the window fills one register exactly.
                const __m256i sum = _mm256_adds_epu16(load128x2(acc, acc + accPitch),
                                                      weighByWindow(avg, load128x2(win, win + wp)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(acc), _mm256_castsi256_si128(sum));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(acc + accPitch), _mm256_extracti128_si256(sum, 1));
                acc += 2 * accPitch;
                win += 2 * wp;
                src += 2 * sp;
                for (int i = 0; i < N; i++)
                    row[i] += 2 * pitch[i];
            }
        } else {
            static_assert(W % 16 == 0);
            for (int y = 0; y < H; y++) {
                for (int x = 0; x < W; x += 16) {
                    __m256i r[N];
                    for (int i = 0; i < N; i++)
                        r[i] = widen16(row[i] + x);
                    const __m256i avg = weighStep<N>(widen16(src + x), r, ws, wr, round);
                    // x counts samples, but acc and win are byte pointers to 2-byte entries, hence
                    // the factor of 2: sample 16 has its entry at byte 32.
                    uint8_t *a = acc + 2 * x;
                    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(win + 2 * x));
                    const __m256i sum =
                        _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a)), weighByWindow(avg, w));
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(a), sum);
                }
                acc += accPitch;
                win += wp;
                src += sp;
                for (int i = 0; i < N; i++)
                    row[i] += pitch[i];
            }
        }
    }
}

// N is not a macro parameter; it comes from the variable template in which the row is expanded.
// The key ends in the sample bits, 8, and the value of DegrainAvx2, 2.
#define QN_DEGRAIN_AVX2_ROW(w, h) {kernelKey(w, h, 8, 2), degrainAvx2<w, h, N>},
#define QN_DEGRAIN_OVERLAP_AVX2_ROW(w, h) {kernelKey(w, h, 8, 2), degrainOverlapAvx2<w, h, N>},

// The wide list has no 8x1, which the row-pair form could not take, and no 4-wide sizes, so the
// plain average has no AVX2 member for those.
template <int N>
constexpr DegrainKernelEntry avx2Rows[] = {QN_DEGRAIN_SIZES_WIDE(QN_DEGRAIN_AVX2_ROW)};

// Unlike the plain table, this one also takes the 4-wide sizes, whose rows are gathered into full
// registers. A size added here must satisfy the height asserts of its width.
template <int N>
constexpr DegrainOverlapKernelEntry overlapAvx2Rows[] = {
    QN_DEGRAIN_OVERLAP_AVX2_ROW(4, 2) QN_DEGRAIN_OVERLAP_AVX2_ROW(4, 4) QN_DEGRAIN_OVERLAP_AVX2_ROW(4, 8)
        QN_DEGRAIN_SIZES_WIDE(QN_DEGRAIN_OVERLAP_AVX2_ROW)};

#undef QN_DEGRAIN_AVX2_ROW
#undef QN_DEGRAIN_OVERLAP_AVX2_ROW

} // namespace

// Index radius - 1 holds the members for 2 * radius references: 2, 4 and 6. The maps are constant
// initialized, so code that runs during static initialization can already read them.
constinit const DegrainKernelMap g_degrainAvx2KernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<avx2Rows<2>>(), makeKernelMap<avx2Rows<4>>(), makeKernelMap<avx2Rows<6>>()};

// Same index rule as the plain maps: the template argument is the reference count, not the radius.
constinit const DegrainOverlapKernelMap g_degrainOverlapAvx2KernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<overlapAvx2Rows<2>>(), makeKernelMap<overlapAvx2Rows<4>>(), makeKernelMap<overlapAvx2Rows<6>>()};

} // namespace qn
