// Portable flow interpolation members, their selection, and blendFrames.
#include "render/flow_interpolation.h"

#include <algorithm>
#include <cstring>

#include "CPU/cpu.h"

namespace qn {

namespace {

// Reads one sample and widens it to 32 bits for the weighted sums. The index counts samples, not
// bytes, from the first picture sample.
template <typename Pixel>
inline uint32_t load(const uint8_t *plane, intptr_t index) noexcept {
    Pixel v;
    std::memcpy(&v, plane + index * static_cast<intptr_t>(sizeof(Pixel)), sizeof v);
    return v;
}

// The middle of three values without branches: for 10, 50, 30 the inner terms are min(10, 50) = 10
// and min(50, 30) = 30, and the larger, 30, is the median.
inline uint32_t median3(uint32_t a, uint32_t b, uint32_t c) noexcept {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// A scaled vector component: a 32-bit product shifted arithmetically, so it
// rounds toward minus infinity.
inline int32_t scaled(int32_t t, int16_t v) noexcept {
    // For t = 128, a component of 3 gives 384 >> 8 = 1, while -3 gives -384 >> 8 = -2, so opposite
    // vectors do not scale to mirrored offsets.
    return (t * static_cast<int32_t>(v)) >> 8;
}

// One loop for the three kinds; K is a template argument, so the kind is chosen at compile time
// and not per sample. Each branch builds t1, the estimate leaning on the earlier frame, and t2,
// the one leaning on the later frame, and the last line mixes them by time.
template <typename Pixel, FlowKind K>
void flowInterpolate(const FlowInterpolationArgs &a) noexcept {
    // Shift from output positions to finest-plane positions. Values other than 2 and 4 are treated
    // as pel 1.
    const int s = a.pel == 4 ? 2 : a.pel == 2 ? 1 : 0;
    const int32_t t = a.time256, tb = 256 - a.time256;
    const intptr_t fp = a.finestPitch / static_cast<intptr_t>(sizeof(Pixel));
    const intptr_t dp = a.dstPitch / static_cast<intptr_t>(sizeof(Pixel));
    for (int32_t y = 0; y < a.height; y++) {
        const intptr_t f = static_cast<intptr_t>(y) * a.fieldStride;
        Pixel *out = reinterpret_cast<Pixel *>(a.dst) + static_cast<intptr_t>(y) * dp;
        const intptr_t row = static_cast<intptr_t>(y) << s;
        for (int32_t x = 0; x < a.width; x++) {
            const intptr_t col = static_cast<intptr_t>(x) << s;
            const intptr_t i = f + x;
            // The forward vector is scaled by the time elapsed and the backward one by the time
            // left. At t = 64 a forward component of -8 moves the fetch by -2, and a backward
            // component of 8 moves it by 64 * 3 * 8 >> 8 = 6.
            const uint32_t P = load<Pixel>(a.prevPlane, (row + scaled(t, a.vyForward[i])) * fp + col +
                                                            scaled(t, a.vxForward[i]));
            const uint32_t N = load<Pixel>(a.nextPlane, (row + scaled(tb, a.vyBackward[i])) * fp + col +
                                                            scaled(tb, a.vxBackward[i]));
            const uint32_t mB = a.maskBackward[i], mF = a.maskForward[i];
            uint32_t t1, t2;
            if constexpr (K == FlowKind::Blend) {
                // At the midpoint both estimates have equal weight, so the blend folds into one
                // expression with a single rounding. It is not bit-identical to the general path:
                // p = 100, n = 200, mF = 255, mB = 0 gives 102300 >> 9 = 199, where the general
                // path gives 200. Dropping this case would change output.
                if (t == 128) {
                    const int32_t n = static_cast<int32_t>(N), p = static_cast<int32_t>(P);
                    const int32_t d = static_cast<int32_t>(mF) - static_cast<int32_t>(mB);
                    out[x] = static_cast<Pixel>(((n + p) * 256 + d * (n - p)) >> 9);
                    continue;
                }
                // The forward mask moves weight from P to N, and the backward mask does the
                // reverse in t2. Adding 255 keeps a full weight exact for 8-bit samples: P = 200
                // with mF = 0 gives 51255 >> 8 = 200.
                t1 = (P * (255 - mF) + N * mF + 255) >> 8;
                t2 = (N * (255 - mB) + P * mB + 255) >> 8;
            } else if constexpr (K == FlowKind::BlendZero) {
                // The samples at the same position without motion, used where both vectors are
                // marked occluded.
                const uint32_t P0 = load<Pixel>(a.prevPlane, row * fp + col);
                const uint32_t N0 = load<Pixel>(a.nextPlane, row * fp + col);
                const uint32_t fw = P * (255 - mF), bw = N * (255 - mB);
                // Up to 4,261,413,630 for 16-bit samples: unsigned 32 bits hold it.
                t1 = (fw + (((bw + P0 * mB) * mF + 255) >> 8) + 255) >> 8;
                // With both masks at 255, fw and bw are zero and the estimates become the
                // zero-motion samples: P0 = 100 gives 6502755 >> 8 = 25401, then (25401 + 255) >>
                // 8 = 100 in t1. With both masks at 0, t1 is P and t2 is N for 8-bit samples.
                t2 = (bw + (((fw + N0 * mF) * mB + 255) >> 8) + 255) >> 8;
            } else {
                const uint32_t P2 = load<Pixel>(a.prevPlane, (row + scaled(t, a.vyForward2[i])) * fp + col +
                                                                 scaled(t, a.vxForward2[i]));
                const uint32_t N2 = load<Pixel>(a.nextPlane, (row + scaled(tb, a.vyBackward2[i])) * fp + col +
                                                                 scaled(tb, a.vxBackward2[i]));
                // Where the mask marks occlusion, the median replaces the plain sample of the
                // other frame, so one stray fetch is outvoted: P = 100, N = 200, N2 = 110 with mF
                // = 255 gives 110 instead of 200.
                t1 = (median3(P, N, N2) * mF + P * (255 - mF) + 255) >> 8;
                t2 = (median3(P, N, P2) * mB + N * (255 - mB) + 255) >> 8;
            }
            // The weights add up to 256, so t = 0 returns t1 and t = 256 returns t2 unchanged.
            out[x] = static_cast<Pixel>((t1 * static_cast<uint32_t>(tb) + t2 * static_cast<uint32_t>(t)) >> 8);
        }
    }
}

template <typename Pixel>
void blendPlane(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int32_t height, int32_t width,
                intptr_t dstPitch, intptr_t src1Pitch, intptr_t src2Pitch, int32_t time256) noexcept {
    // Needs time256 within 0 to 256, as tb is unsigned and would wrap beyond that. The result
    // truncates: 10 and 20 at t = 64 give 3200 >> 8 = 12.
    const uint32_t t = static_cast<uint32_t>(time256), tb = 256 - t;
    for (int32_t y = 0; y < height; y++) {
        Pixel *d = reinterpret_cast<Pixel *>(dst + y * dstPitch);
        const Pixel *a = reinterpret_cast<const Pixel *>(src1 + y * src1Pitch);
        const Pixel *b = reinterpret_cast<const Pixel *>(src2 + y * src2Pitch);
        for (int32_t x = 0; x < width; x++)
            d[x] = static_cast<Pixel>((a[x] * tb + b[x] * t) >> 8);
    }
}

} // namespace

// Named entry points over the template, with the same signature as the AVX2 members so that the
// selector can swap one for the other.
void flowBlend8(const FlowInterpolationArgs &a) noexcept { flowInterpolate<uint8_t, FlowKind::Blend>(a); }
void flowBlend16(const FlowInterpolationArgs &a) noexcept { flowInterpolate<uint16_t, FlowKind::Blend>(a); }
void flowBlendZero8(const FlowInterpolationArgs &a) noexcept { flowInterpolate<uint8_t, FlowKind::BlendZero>(a); }
void flowBlendZero16(const FlowInterpolationArgs &a) noexcept { flowInterpolate<uint16_t, FlowKind::BlendZero>(a); }
void flowBlendMedian8(const FlowInterpolationArgs &a) noexcept { flowInterpolate<uint8_t, FlowKind::BlendMedian>(a); }
void flowBlendMedian16(const FlowInterpolationArgs &a) noexcept {
    flowInterpolate<uint16_t, FlowKind::BlendMedian>(a);
}

FlowInterpolationKernels selectFlowInterpolationKernels(int bitsPerSample, int opt) noexcept {
    // A zero opt forces the portable members whatever the processor offers.
    const bool avx2 = opt && (g_cpuFeatures & CPU_FEATURE_AVX2);
    FlowInterpolationKernels k;
    if (bitsPerSample == 8) {
        // The slots follow the numeric values of FlowKind, because operator[] casts the kind
        // straight to an index. Reordering either one alone would run the wrong blend.
        k.kind[0] = avx2 ? flowBlend8Avx2 : flowBlend8;
        k.kind[1] = avx2 ? flowBlendZero8Avx2 : flowBlendZero8;
        k.kind[2] = avx2 ? flowBlendMedian8Avx2 : flowBlendMedian8;
    } else {
        k.kind[0] = avx2 ? flowBlend16Avx2 : flowBlend16;
        k.kind[1] = avx2 ? flowBlendZero16Avx2 : flowBlendZero16;
        k.kind[2] = avx2 ? flowBlendMedian16Avx2 : flowBlendMedian16;
    }
    return k;
}

void blendFrames(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int32_t height, int32_t width,
                 intptr_t dstPitch, intptr_t src1Pitch, intptr_t src2Pitch, int32_t time256,
                 int32_t bitsPerSample) noexcept {
    // Any depth other than 8 is read as 16-bit samples, the same split the kernel selector makes.
    if (bitsPerSample == 8)
        blendPlane<uint8_t>(dst, src1, src2, height, width, dstPitch, src1Pitch, src2Pitch, time256);
    else
        blendPlane<uint16_t>(dst, src1, src2, height, width, dstPitch, src1Pitch, src2Pitch, time256);
}

} // namespace qn
