/*
 * Blends overlapping blocks in two stages. The kernel from selectOverlapAddKernel adds a block,
 * sample times window weight, into the accumulator; the conversion from
 * selectAccumulatorToPixelsKernel then divides each entry by 32 with rounding and caps it. Since
 * kernels add to what is already there, the accumulator must start at zero and be converted only
 * after the last block. Both stages must agree on the entry width: 16 bits for 8-bit samples, 32
 * bits for wider ones.
 */
#include "plugin/overlap_add.h"

#include "CPU/cpu.h"

#include <cstring>

namespace qn {

namespace {

// One body for both sample widths: uint8 samples into uint16 entries, uint16
// samples into uint32 entries. The entries wrap like the host's integers; the
// sums never come near the limit.
template <typename Sample, int W, int H>
void overlapAddC(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                 intptr_t windowPitch) noexcept {
    using Entry = std::conditional_t<sizeof(Sample) == 1, uint16_t, uint32_t>;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            Sample s;
            Entry a;
            // memcpy lets the byte pointers have any alignment and avoids aliasing trouble.
            std::memcpy(&s, src + x * sizeof(Sample), sizeof s);
            std::memcpy(&a, acc + x * sizeof(Entry), sizeof a);
            // Fits in 32 bits for any input: the largest product is 65535 x 32767 = 2147385345.
            const int32_t p = int32_t(s) * int32_t(window[x]);
            // The shift drops a fraction per block. Sample 101 under weights 1000 and 1048 adds
            // 1578 + 1653 = 3231, one short of 32 x 101, which the rounding in
            // accumulatorToPixelsC absorbs.
            a = Entry(a + Entry(p >> 6));
            std::memcpy(acc + x * sizeof(Entry), &a, sizeof a);
        }
        acc += accPitch;
        src += srcPitch;
        // This pitch counts int16 entries, while the two above count bytes.
        window += windowPitch;
    }
}

template <int W, int H>
constexpr OverlapAddKernel overlapAdd8 = overlapAddC<uint8_t, W, H>;
template <int W, int H>
constexpr OverlapAddKernel overlapAdd16 = overlapAddC<uint16_t, W, H>;

#define QN_OA_PORTABLE(w, h) {kernelKey(w, h, 8, 0), overlapAdd8<w, h>}, {kernelKey(w, h, 16, 0), overlapAdd16<w, h>}
#define QN_OA_SSE2(w, h) {kernelKey(w, h, 8, 1), overlapAdd8Sse2<w, h>}
#define QN_OA_AVX2(w, h) {kernelKey(w, h, 8, 2), overlapAdd8Avx2<w, h>}

// Row order is free because makeKernelMap sorts by key. Widths of 2 have no variant 1 row, so they
// stay portable even with opt set.
constexpr KernelEntry<OverlapAddKernel> overlapAddKernelTable[] = {
    QN_OA_PORTABLE(2, 2),    QN_OA_PORTABLE(2, 4),    QN_OA_PORTABLE(4, 2),    QN_OA_PORTABLE(4, 4),
    QN_OA_PORTABLE(4, 8),    QN_OA_PORTABLE(8, 1),    QN_OA_PORTABLE(8, 2),    QN_OA_PORTABLE(8, 4),
    QN_OA_PORTABLE(8, 8),    QN_OA_PORTABLE(8, 16),   QN_OA_PORTABLE(16, 1),   QN_OA_PORTABLE(16, 2),
    QN_OA_PORTABLE(16, 4),   QN_OA_PORTABLE(16, 8),   QN_OA_PORTABLE(16, 16),  QN_OA_PORTABLE(16, 32),
    QN_OA_PORTABLE(32, 8),   QN_OA_PORTABLE(32, 16),  QN_OA_PORTABLE(32, 32),  QN_OA_PORTABLE(32, 64),
    QN_OA_PORTABLE(64, 16),  QN_OA_PORTABLE(64, 32),  QN_OA_PORTABLE(64, 64),  QN_OA_PORTABLE(64, 128),
    QN_OA_PORTABLE(128, 32), QN_OA_PORTABLE(128, 64), QN_OA_PORTABLE(128, 128),

    QN_OA_SSE2(4, 2),        QN_OA_SSE2(4, 4),        QN_OA_SSE2(4, 8),        QN_OA_SSE2(8, 1),
    QN_OA_SSE2(8, 2),        QN_OA_SSE2(8, 4),        QN_OA_SSE2(8, 8),        QN_OA_SSE2(8, 16),
    QN_OA_SSE2(16, 1),       QN_OA_SSE2(16, 2),       QN_OA_SSE2(16, 4),       QN_OA_SSE2(16, 8),
    QN_OA_SSE2(16, 16),      QN_OA_SSE2(16, 32),      QN_OA_SSE2(32, 8),       QN_OA_SSE2(32, 16),
    QN_OA_SSE2(32, 32),      QN_OA_SSE2(32, 64),      QN_OA_SSE2(64, 16),      QN_OA_SSE2(64, 32),
    QN_OA_SSE2(64, 64),      QN_OA_SSE2(64, 128),     QN_OA_SSE2(128, 32),     QN_OA_SSE2(128, 64),
    QN_OA_SSE2(128, 128),
};

// Blocks 4 wide and 8x1 are absent here, so they keep their variant 1 kernel.
constexpr KernelEntry<OverlapAddKernel> overlapAddKernelTableAvx2[] = {
    QN_OA_AVX2(8, 2),    QN_OA_AVX2(8, 4),    QN_OA_AVX2(8, 8),     QN_OA_AVX2(8, 16),   QN_OA_AVX2(16, 1),
    QN_OA_AVX2(16, 2),   QN_OA_AVX2(16, 4),   QN_OA_AVX2(16, 8),    QN_OA_AVX2(16, 16),  QN_OA_AVX2(16, 32),
    QN_OA_AVX2(32, 8),   QN_OA_AVX2(32, 16),  QN_OA_AVX2(32, 32),   QN_OA_AVX2(32, 64),  QN_OA_AVX2(64, 16),
    QN_OA_AVX2(64, 32),  QN_OA_AVX2(64, 64),  QN_OA_AVX2(64, 128),  QN_OA_AVX2(128, 32), QN_OA_AVX2(128, 64),
    QN_OA_AVX2(128, 128),
};

#undef QN_OA_PORTABLE
#undef QN_OA_SSE2
#undef QN_OA_AVX2

template <typename Entry, typename Sample>
void accumulatorToPixelsC(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                          int32_t height, uint32_t largest) noexcept {
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            Entry v;
            std::memcpy(&v, acc + size_t(x) * sizeof(Entry), sizeof v);
            // Adding 16, half of 32, rounds to nearest: 3231 gives 3247 >> 5 = 101. Widening first
            // keeps a uint16 entry near 65535 from wrapping.
            uint32_t c = (uint32_t(v) + 16) >> 5;
            // Without the cap, an entry of 8180 would give 256 and narrow to 0 in an 8-bit sample.
            if (c > largest)
                c = largest;
            const Sample s = Sample(c);
            std::memcpy(dst + size_t(x) * sizeof(Sample), &s, sizeof s);
        }
        dst += dstPitch;
        acc += accPitch;
    }
}

} // namespace

constinit const KernelMap<OverlapAddKernel> g_overlapAddKernelMap = makeKernelMap<overlapAddKernelTable>();
constinit const KernelMap<OverlapAddKernel> g_overlapAddKernelMapAvx2 = makeKernelMap<overlapAddKernelTableAvx2>();

OverlapAddKernel selectOverlapAddKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                        uint32_t opt) noexcept {
    // The key holds 8 or 16, not the clip's depth: passing 10 finds nothing and gives null.
    KernelSelection<OverlapAddKernel> s(g_overlapAddKernelMap, blockWidth, blockHeight, bitsPerSample);
    if (opt) {
        s.tryVariant(g_overlapAddKernelMap, 1);
        // Tried last so that a hit here replaces variant 1. The features are read at the time of
        // the call, so selection belongs after plugin init has filled g_cpuFeatures.
        s.tryVariant(g_overlapAddKernelMapAvx2, 2, g_cpuFeatures, CPU_FEATURE_AVX2);
    }
    return s.kernel;
}

// The unnamed depth is ignored, but the kernel pointer type requires the parameter.
void accumulatorToPixels8(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                          int32_t height, int32_t) noexcept {
    accumulatorToPixelsC<uint16_t, uint8_t>(dst, dstPitch, acc, accPitch, width, height, 255);
}

void accumulatorToPixels16(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                           int32_t height, int32_t bitsPerSample) noexcept {
    // The clip's depth is 9 to 16; keep the shift defined whatever arrives.
    const int32_t bits = bitsPerSample < 1 ? 1 : bitsPerSample > 16 ? 16 : bitsPerSample;
    // Here the real depth matters: 10 bits cap at 1023, although the uint16 sample could hold
    // more.
    accumulatorToPixelsC<uint32_t, uint16_t>(dst, dstPitch, acc, accPitch, width, height, (1u << bits) - 1);
}

AccumulatorToPixelsKernel selectAccumulatorToPixelsKernel(int bitsPerSample) noexcept {
    return bitsPerSample == 8 ? accumulatorToPixels8 : accumulatorToPixels16;
}

AccumulatorToPixelsKernel selectAccumulatorToPixelsKernel(int bitsPerSample, uint32_t opt) noexcept {
    const bool avx2 = opt && (g_cpuFeatures & CPU_FEATURE_AVX2) == CPU_FEATURE_AVX2;
    if (bitsPerSample == 8)
        return avx2 ? accumulatorToPixels8Avx2 : opt ? accumulatorToPixels8Sse2 : accumulatorToPixels8;
    // There is no 128-bit form for wider samples, so opt without AVX2 still gives the portable
    // one.
    return avx2 ? accumulatorToPixels16Avx2 : accumulatorToPixels16;
}

} // namespace qn
