// SSE2 Degrain members (8-bit samples, eight 16-bit lanes) and the SSE2 limit kernel.
#include <emmintrin.h>

#include "degrain/degrain_kernels.h"

namespace qn {

namespace {

// Reads four bytes for 4-wide blocks and eight for every other width, wider blocks being walked in
// steps of eight. The rest of the register is zero.
template <int W>
inline __m128i loadRow(const uint8_t *p) noexcept {
    if constexpr (W == 4) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    }
}

// Writes only the low four or eight bytes, the counterpart of loadRow, so samples to the right of
// the block stay as they were.
template <int W>
inline void storeRow(uint8_t *p, __m128i v) noexcept {
    if constexpr (W == 4) {
        const int32_t s = _mm_cvtsi128_si32(v);
        std::memcpy(p, &s, 4);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    }
}

// Puts the first row in bytes 0..3 and the next in bytes 4..7, so that one widening step fills all
// eight lanes.
inline __m128i load4x2(const uint8_t *p, intptr_t pitch) noexcept {
    return _mm_unpacklo_epi32(loadRow<4>(p), loadRow<4>(p + pitch));
}

// Lane arithmetic wraps at 16 bits; bits 8..15 of the sum are the portable result.
template <int W, int H, int N>
void degrainSse2(uint8_t *dst, int dstPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                 const int *refPitches, int srcWeight, const int *refWeights) noexcept {
    constexpr int step = W == 4 ? 4 : 8;
    // Serves twice: interleaved with the samples it widens them to 16 bits, and in the pack it
    // fills the unused upper half.
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi16(128);
    // The largest weight, 256, fits a signed 16-bit lane. The multiply keeps the low 16 bits of
    // the product, which are the same for signed and unsigned factors.
    const __m128i ws = _mm_set1_epi16(static_cast<short>(srcWeight));
    __m128i wr[N];
    const uint8_t *row[N];
    // Kept at pointer width, as these are doubled and added to row pointers.
    intptr_t pitch[N];
    for (int i = 0; i < N; i++) {
        wr[i] = _mm_set1_epi16(static_cast<short>(refWeights[i]));
        row[i] = refs[i];
        pitch[i] = refPitches[i];
    }
    const intptr_t dp = dstPitch, sp = srcPitch;
    if constexpr (W == 4) {
        // Two 4-sample rows fill one register.
        static_assert(H % 2 == 0, "the 4-wide form works on row pairs");
        for (int y = 0; y < H; y += 2) {
            // The sum is at most 255 * 256 + 128 = 65408, so it fits the lane as an unsigned
            // value. It may look negative as a signed one, which is why the shift below is
            // logical.
            __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(load4x2(src, sp), zero), ws), round);
            for (int i = 0; i < N; i++)
                sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(load4x2(row[i], pitch[i]), zero), wr[i]));
            const __m128i packed = _mm_packus_epi16(_mm_srli_epi16(sum, 8), zero);
            storeRow<4>(dst, packed);
            // After the pack the first row is in bytes 0..3 and the second in bytes 4..7; the
            // shift by 32 bits moves the second to where storeRow reads.
            storeRow<4>(dst + dp, _mm_srli_epi64(packed, 32));
            dst += 2 * dp;
            src += 2 * sp;
            for (int i = 0; i < N; i++)
                row[i] += 2 * pitch[i];
        }
    } else {
        // One row at a time, so the height may be odd and 8x1 is served here as well.
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x += step) {
                __m128i sum = _mm_mullo_epi16(_mm_unpacklo_epi8(loadRow<W>(src + x), zero), ws);
                sum = _mm_add_epi16(sum, round);
                for (int i = 0; i < N; i++)
                    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(loadRow<W>(row[i] + x), zero), wr[i]));
                // Leaves at most 255 in a lane, so the signed-to-unsigned pack after it never
                // clamps.
                sum = _mm_srli_epi16(sum, 8);
                storeRow<W>(dst + x, _mm_packus_epi16(sum, zero));
            }
            dst += dp;
            src += sp;
            for (int i = 0; i < N; i++)
                row[i] += pitch[i];
        }
    }
}

// Low 16 bits of (s x w) >> 6, as the overlap-add computes them.
inline __m128i weighByWindow(__m128i s16, __m128i w) noexcept {
    // Joins the two halves of the 32-bit product: its bits 6..15 from lo and its bits 16..21 from
    // hi. With s = 100 and w = 1024 the product is 102400, so hi = 1 and lo = 36864; 576 + 1024 =
    // 1600, which is 102400 >> 6. The shift of lo must be logical, since its top bit is data and
    // not a sign.
    const __m128i lo = _mm_mullo_epi16(s16, w);
    const __m128i hi = _mm_mulhi_epi16(s16, w);
    return _mm_or_si128(_mm_srli_epi16(lo, 6), _mm_slli_epi16(hi, 10));
}

// Two rows of four 16-bit entries, row0 in lanes 0..3, matching the sample order that load4x2
// gives.
inline __m128i load64x2(const void *row0, const void *row1) noexcept {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(static_cast<const __m128i *>(row0)),
                              _mm_loadl_epi64(static_cast<const __m128i *>(row1)));
}

// The weighted average stays in its 16-bit lanes and goes straight into the
// accumulator.
template <int W, int H, int N>
void degrainOverlapSse2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, int srcPitch, const uint8_t *const *refs,
                        const int *refPitches, int srcWeight, const int *refWeights, const int16_t *window,
                        intptr_t windowPitch) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi16(128);
    const __m128i ws = _mm_set1_epi16(static_cast<short>(srcWeight));
    __m128i wr[N];
    const uint8_t *row[N];
    intptr_t pitch[N];
    for (int i = 0; i < N; i++) {
        wr[i] = _mm_set1_epi16(static_cast<short>(refWeights[i]));
        row[i] = refs[i];
        pitch[i] = refPitches[i];
    }
    // Only the source pitch needs widening here; accPitch and windowPitch arrive as intptr_t.
    const intptr_t sp = srcPitch;
    if constexpr (W == 4) {
        // The loop reads and updates two accumulator rows per pass, so an odd height would add
        // into a row below the block.
        static_assert(H % 2 == 0, "the 4-wide form works on row pairs");
        for (int y = 0; y < H; y += 2) {
            __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(load4x2(src, sp), zero), ws), round);
            for (int i = 0; i < N; i++)
                sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(load4x2(row[i], pitch[i]), zero), wr[i]));
            // window is an int16 pointer and windowPitch counts entries, so the pointer arithmetic
            // scales it. acc is a byte pointer and accPitch counts bytes; the two pitches must not
            // be mixed up.
            const __m128i w = load64x2(window, window + windowPitch);
            const __m128i r = _mm_adds_epu16(load64x2(acc, acc + accPitch), weighByWindow(_mm_srli_epi16(sum, 8), w));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(acc), r);
            // Row 1 sits in the upper half and has to be moved down for the 8-byte store.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(acc + accPitch), _mm_unpackhi_epi64(r, r));
            acc += 2 * accPitch;
            window += 2 * windowPitch;
            src += 2 * sp;
            for (int i = 0; i < N; i++)
                row[i] += 2 * pitch[i];
        }
    } else {
        // A width that is not a multiple of 8 would run past the block in the samples, the window
        // and the accumulator.
        static_assert(W % 8 == 0);
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x += 8) {
                __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(loadRow<8>(src + x), zero), ws), round);
                for (int i = 0; i < N; i++)
                    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(loadRow<8>(row[i] + x), zero), wr[i]));
                const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + x));
                // The entry of sample x starts at byte 2 * x, while the window above is indexed by
                // entry.
                uint8_t *a = acc + 2 * x;
                const __m128i r = _mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)),
                                                 weighByWindow(_mm_srli_epi16(sum, 8), w));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(a), r);
            }
            acc += accPitch;
            window += windowPitch;
            src += sp;
            for (int i = 0; i < N; i++)
                row[i] += pitch[i];
        }
    }
}

// The key carries 8 for the sample bits and 1, the value of DegrainSse2. N is taken from the
// enclosing variable template.
#define QN_DEGRAIN_SSE2_ROW(w, h) {kernelKey(w, h, 8, 1), degrainSse2<w, h, N>},
#define QN_DEGRAIN_OVERLAP_SSE2_ROW(w, h) {kernelKey(w, h, 8, 1), degrainOverlapSse2<w, h, N>},

// Holds every listed size except the 2-wide ones, for which degrainSse2 has no path: they would go
// to the 8-byte loads and stores.
template <int N>
constexpr DegrainKernelEntry sse2Rows[] = {
    QN_DEGRAIN_SIZES_SSE2_ONLY(QN_DEGRAIN_SSE2_ROW) QN_DEGRAIN_SIZES_WIDE(QN_DEGRAIN_SSE2_ROW)};

// The same sizes as the plain table, so both forms have an SSE2 member for the same blocks.
template <int N>
constexpr DegrainOverlapKernelEntry overlapSse2Rows[] = {
    QN_DEGRAIN_SIZES_SSE2_ONLY(QN_DEGRAIN_OVERLAP_SSE2_ROW) QN_DEGRAIN_SIZES_WIDE(QN_DEGRAIN_OVERLAP_SSE2_ROW)};

#undef QN_DEGRAIN_SSE2_ROW
#undef QN_DEGRAIN_OVERLAP_SSE2_ROW

} // namespace

// The template argument is the reference count, 2 * radius, at index radius - 1. A wrong order
// here would make a kernel read more or fewer references than the caller passes.
constinit const DegrainKernelMap g_degrainSse2KernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<sse2Rows<2>>(), makeKernelMap<sse2Rows<4>>(), makeKernelMap<sse2Rows<6>>()};

constinit const DegrainOverlapKernelMap g_degrainOverlapSse2KernelMaps[kDegrainMaxRadius] = {
    makeKernelMap<overlapSse2Rows<2>>(), makeKernelMap<overlapSse2Rows<4>>(), makeKernelMap<overlapSse2Rows<6>>()};

// Clamps dst in place, sixteen samples at a time, then finishes each row sample by sample. Pitches
// are in bytes, and a width or height of 0 changes nothing.
void limitDeviation8Sse2(uint8_t *dst, int64_t dstPitch, const uint8_t *src, int64_t srcPitch, int64_t width,
                         int64_t height, int64_t limit) noexcept {
    // Only the low eight bits of limit count, so its range is 0..255. The vector and the scalar
    // limit are masked alike to keep both parts of a row in agreement.
    const __m128i lim = _mm_set1_epi8(static_cast<char>(limit & 255));
    const uint8_t l = static_cast<uint8_t>(limit & 255);
    for (int64_t y = 0; y < height; y++) {
        int64_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + x));
            // The saturating subtract and add keep the bounds within 0..255. With s = 250 and a
            // limit of 10 the range is 240..255, so a d of 230 becomes 240; a wrapping add would
            // give an upper bound of 4.
            d = _mm_max_epu8(d, _mm_subs_epu8(s, lim));
            d = _mm_min_epu8(d, _mm_adds_epu8(s, lim));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), d);
        }
        // The tail stays inside the row: a frame's padding is not ours to touch.
        for (; x < width; x++) {
            // Works in int, where s + l can reach 510 without wrapping, and caps the bounds by
            // hand to match the saturating vector steps.
            const int s = src[x];
            const int lo = s > l ? s - l : 0;
            const int hi = s + l < 255 ? s + l : 255;
            int d = dst[x];
            d = d < lo ? lo : d;
            d = d > hi ? hi : d;
            dst[x] = static_cast<uint8_t>(d);
        }
        dst += dstPitch;
        src += srcPitch;
    }
}

} // namespace qn
