// AVX2 flow interpolation members: eight output samples a step in 32-bit
// lanes, each fetch one gather per source plane. Results equal the portable
// members' for every input; rows narrower than eight samples and planes too
// large for 32-bit gather offsets go to the portable members.
#include <immintrin.h>

#include <cstdint>

#include "render/flow_interpolation.h"

namespace qn {

namespace {

template <typename Pixel>
struct Traits;
template <>
struct Traits<uint8_t> {
    static constexpr int kGatherScale = 1;
    // A gather reads four bytes; it starts up to three samples before the
    // wanted one so that it never leaves the row.
    static constexpr int kLead = 3;
    static constexpr int kLeadShift = 3; // bits per sample = 8 << 0
};
template <>
struct Traits<uint16_t> {
    static constexpr int kGatherScale = 2;
    static constexpr int kLead = 1;
    static constexpr int kLeadShift = 4;
};

struct RowState {
    const int *base;   // first sample of the row (y << s) of the plane
    __m256i columns;   // (x + lane) << s
    __m256i pitch;     // samples per finest row
};

// Eight samples at (row + dy, column + dx) of one plane, as 32-bit lanes.
template <typename Pixel>
inline __m256i fetch(const RowState &r, __m256i dy, __m256i dx) noexcept {
    using T = Traits<Pixel>;
    const __m256i pos = _mm256_add_epi32(r.columns, dx);
    const __m256i lead = _mm256_min_epi32(pos, _mm256_set1_epi32(T::kLead));
    const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(dy, r.pitch), _mm256_sub_epi32(pos, lead));
    const __m256i words = _mm256_i32gather_epi32(r.base, index, T::kGatherScale);
    const __m256i sample = _mm256_srlv_epi32(words, _mm256_slli_epi32(lead, T::kLeadShift));
    return _mm256_and_si256(sample, _mm256_set1_epi32(sizeof(Pixel) == 1 ? 0xFF : 0xFFFF));
}

// Eight int16 field entries, each times t, shifted right arithmetically by 8.
inline __m256i scaledField(const int16_t *p, __m256i t) noexcept {
    const __m256i v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    // t sits in the low half of each lane and the high half is 0, so the
    // multiply-add is the plain product.
    return _mm256_srai_epi32(_mm256_madd_epi16(v, t), 8);
}

inline __m256i maskLanes(const uint8_t *p) noexcept {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// a * wa + b * wb for non-negative lanes: one 16-bit multiply-add when every
// operand fits 15 bits (8-bit samples), else two 32-bit products.
template <typename Pixel>
inline __m256i mulAdd(__m256i a, __m256i wa, __m256i b, __m256i wb) noexcept {
    if constexpr (sizeof(Pixel) == 1)
        return _mm256_madd_epi16(_mm256_or_si256(a, _mm256_slli_epi32(b, 16)),
                                 _mm256_or_si256(wa, _mm256_slli_epi32(wb, 16)));
    else
        return _mm256_add_epi32(_mm256_mullo_epi32(a, wa), _mm256_mullo_epi32(b, wb));
}

inline __m256i median3(__m256i a, __m256i b, __m256i c) noexcept {
    return _mm256_max_epu32(_mm256_min_epu32(a, b), _mm256_min_epu32(_mm256_max_epu32(a, b), c));
}

template <typename Pixel>
inline void store8(Pixel *dst, __m256i v) noexcept {
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    if constexpr (sizeof(Pixel) == 1)
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(words, words));
    else
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), words);
}

template <typename Pixel, FlowKind K>
void flowInterpolateAvx2(const FlowInterpolationArgs &a, FlowInterpolationKernel portable) noexcept {
    const int s = a.pel == 4 ? 2 : a.pel == 2 ? 1 : 0;
    // Gather offsets are 32-bit: every fetch lies within pel * height rows
    // of the row being rendered.
    const int64_t span = (static_cast<int64_t>(a.pel) * a.height + 1) * a.finestPitch;
    if (a.width < 8 || span >= (int64_t(1) << 31)) {
        portable(a);
        return;
    }
    const int32_t t = a.time256, tb = 256 - a.time256;
    const __m256i vt = _mm256_set1_epi32(t), vtb = _mm256_set1_epi32(tb);
    const __m256i c255 = _mm256_set1_epi32(255);
    [[maybe_unused]] const __m256i zero = _mm256_setzero_si256();
    const __m256i lanes = _mm256_slli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), s);
    const intptr_t fp = a.finestPitch / static_cast<intptr_t>(sizeof(Pixel));
    const intptr_t dp = a.dstPitch / static_cast<intptr_t>(sizeof(Pixel));
    RowState prev, next;
    prev.pitch = next.pitch = _mm256_set1_epi32(static_cast<int32_t>(fp));
    for (int32_t y = 0; y < a.height; y++) {
        const intptr_t rowOffset = (static_cast<intptr_t>(y) << s) * a.finestPitch;
        prev.base = reinterpret_cast<const int *>(a.prevPlane + rowOffset);
        next.base = reinterpret_cast<const int *>(a.nextPlane + rowOffset);
        Pixel *out = reinterpret_cast<Pixel *>(a.dst) + static_cast<intptr_t>(y) * dp;
        const intptr_t f = static_cast<intptr_t>(y) * a.fieldStride;
        for (int32_t x = 0; x < a.width; x += 8) {
            // The last step of a row recomputes up to seven samples.
            const int32_t x0 = x + 8 <= a.width ? x : a.width - 8;
            const intptr_t i = f + x0;
            prev.columns = next.columns = _mm256_add_epi32(_mm256_set1_epi32(x0 << s), lanes);
            const __m256i P = fetch<Pixel>(prev, scaledField(a.vyForward + i, vt), scaledField(a.vxForward + i, vt));
            const __m256i N =
                fetch<Pixel>(next, scaledField(a.vyBackward + i, vtb), scaledField(a.vxBackward + i, vtb));
            const __m256i mB = maskLanes(a.maskBackward + i), mF = maskLanes(a.maskForward + i);
            const __m256i iB = _mm256_sub_epi32(c255, mB), iF = _mm256_sub_epi32(c255, mF);
            __m256i t1, t2;
            if constexpr (K == FlowKind::Blend) {
                if (t == 128) {
                    const __m256i sum = _mm256_slli_epi32(_mm256_add_epi32(N, P), 8);
                    const __m256i d = _mm256_mullo_epi32(_mm256_sub_epi32(mF, mB), _mm256_sub_epi32(N, P));
                    store8(out + x0, _mm256_srai_epi32(_mm256_add_epi32(sum, d), 9));
                    continue;
                }
                t1 = _mm256_srli_epi32(_mm256_add_epi32(mulAdd<Pixel>(P, iF, N, mF), c255), 8);
                t2 = _mm256_srli_epi32(_mm256_add_epi32(mulAdd<Pixel>(N, iB, P, mB), c255), 8);
            } else if constexpr (K == FlowKind::BlendZero) {
                const __m256i P0 = fetch<Pixel>(prev, zero, zero);
                const __m256i N0 = fetch<Pixel>(next, zero, zero);
                const __m256i fw = _mm256_mullo_epi32(P, iF), bw = _mm256_mullo_epi32(N, iB);
                // Below 2^32 for 16-bit samples: the low 32 bits of the
                // product are exact, and the shift is logical.
                const __m256i innerF =
                    _mm256_mullo_epi32(_mm256_add_epi32(bw, _mm256_mullo_epi32(P0, mB)), mF);
                const __m256i innerB =
                    _mm256_mullo_epi32(_mm256_add_epi32(fw, _mm256_mullo_epi32(N0, mF)), mB);
                t1 = _mm256_srli_epi32(
                    _mm256_add_epi32(_mm256_add_epi32(fw, _mm256_srli_epi32(_mm256_add_epi32(innerF, c255), 8)),
                                     c255),
                    8);
                t2 = _mm256_srli_epi32(
                    _mm256_add_epi32(_mm256_add_epi32(bw, _mm256_srli_epi32(_mm256_add_epi32(innerB, c255), 8)),
                                     c255),
                    8);
            } else {
                const __m256i P2 =
                    fetch<Pixel>(prev, scaledField(a.vyForward2 + i, vt), scaledField(a.vxForward2 + i, vt));
                const __m256i N2 =
                    fetch<Pixel>(next, scaledField(a.vyBackward2 + i, vtb), scaledField(a.vxBackward2 + i, vtb));
                t1 = _mm256_srli_epi32(_mm256_add_epi32(mulAdd<Pixel>(median3(P, N, N2), mF, P, iF), c255), 8);
                t2 = _mm256_srli_epi32(_mm256_add_epi32(mulAdd<Pixel>(median3(P, N, P2), mB, N, iB), c255), 8);
            }
            store8(out + x0, _mm256_srli_epi32(mulAdd<Pixel>(t1, vtb, t2, vt), 8));
        }
    }
}

} // namespace

void flowBlend8Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint8_t, FlowKind::Blend>(a, flowBlend8);
}
void flowBlend16Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint16_t, FlowKind::Blend>(a, flowBlend16);
}
void flowBlendZero8Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint8_t, FlowKind::BlendZero>(a, flowBlendZero8);
}
void flowBlendZero16Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint16_t, FlowKind::BlendZero>(a, flowBlendZero16);
}
void flowBlendMedian8Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint8_t, FlowKind::BlendMedian>(a, flowBlendMedian8);
}
void flowBlendMedian16Avx2(const FlowInterpolationArgs &a) noexcept {
    flowInterpolateAvx2<uint16_t, FlowKind::BlendMedian>(a, flowBlendMedian16);
}

} // namespace qn
