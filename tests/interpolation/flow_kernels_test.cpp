// Flow interpolation kernels and blendFrames: known values of each kind, the
// rounding of scaled vectors, and the selection rule. Every case runs on the
// portable members and, when the processor has AVX2, on the AVX2 members.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CPU/cpu.h"
#include "render/flow_interpolation.h"

namespace qn {
namespace {

// One plane's worth of kernel inputs, uniform unless a test changes entries.
struct FlowCase {
    int w, h, pel, bps;
    intptr_t finestPitch, stride;
    std::vector<uint8_t> next, prev, dst;
    std::vector<int16_t> field[8]; // vxB, vxF, vyB, vyF, then the second order
    std::vector<uint8_t> maskB, maskF;

    FlowCase(int width, int height, int p, int bytesPerSample)
        : w(width), h(height), pel(p), bps(bytesPerSample), finestPitch(intptr_t(p) * width + 3), stride(width + 5) {
        next.assign(size_t(finestPitch) * size_t(pel * h) * size_t(bps), 0);
        prev = next;
        dst.assign(size_t(w) * size_t(h) * size_t(bps), 0);
        for (auto &f : field)
            f.assign(size_t(stride) * size_t(h), 0);
        maskB.assign(size_t(stride) * size_t(h), 0);
        maskF = maskB;
    }
    void fillFinest(std::vector<uint8_t> &plane, uint32_t v) {
        for (int y = 0; y < pel * h; y++)
            for (int x = 0; x < pel * w; x++)
                setFinest(plane, x, y, v);
    }
    void setFinest(std::vector<uint8_t> &plane, int x, int y, uint32_t v) {
        uint8_t *q = plane.data() + (size_t(y) * size_t(finestPitch) + size_t(x)) * size_t(bps);
        q[0] = uint8_t(v);
        if (bps == 2)
            q[1] = uint8_t(v >> 8);
    }
    uint32_t out(int x, int y) const {
        const uint8_t *q = dst.data() + (size_t(y) * size_t(w) + size_t(x)) * size_t(bps);
        return bps == 1 ? q[0] : uint32_t(q[0] | q[1] << 8);
    }
    void run(FlowInterpolationKernel k, int t) {
        FlowInterpolationArgs a;
        a.dst = dst.data();
        a.dstPitch = intptr_t(w) * bps;
        a.nextPlane = next.data();
        a.prevPlane = prev.data();
        a.finestPitch = finestPitch * bps;
        a.vxBackward = field[0].data();
        a.vxForward = field[1].data();
        a.vyBackward = field[2].data();
        a.vyForward = field[3].data();
        a.vxBackward2 = field[4].data();
        a.vxForward2 = field[5].data();
        a.vyBackward2 = field[6].data();
        a.vyForward2 = field[7].data();
        a.maskBackward = maskB.data();
        a.maskForward = maskF.data();
        a.fieldStride = stride;
        a.width = w;
        a.height = h;
        a.time256 = t;
        a.pel = pel;
        k(a);
    }
};

// The kernel sets to try: portable, and AVX2 when this processor has it.
std::vector<std::pair<std::string, FlowInterpolationKernels>> kernelSets(int bits) {
    std::vector<std::pair<std::string, FlowInterpolationKernels>> sets;
    const uint32_t saved = g_cpuFeatures;
    g_cpuFeatures = 0;
    sets.push_back({"portable", selectFlowInterpolationKernels(bits, 1)});
    g_cpuFeatures = detectCpuFeatures();
    if (g_cpuFeatures & CPU_FEATURE_AVX2)
        sets.push_back({"avx2", selectFlowInterpolationKernels(bits, 1)});
    g_cpuFeatures = saved;
    return sets;
}

constexpr int kW = 19, kH = 3; // more than two eight-sample steps, with a remainder

TEST(FlowKernels, UniformPlanesGiveTheFormulaValues) {
    // N = 200, P = 100 everywhere, no motion.
    struct Row {
        FlowKind kind;
        int t, mB, mF;
        uint32_t want;
    } rows[] = {
        {FlowKind::Blend, 128, 0, 0, 150},       // (N + P) >> 1
        {FlowKind::Blend, 128, 0, 255, 199},     // ((N + P) * 256 + 255 * (N - P)) >> 9
        {FlowKind::Blend, 64, 0, 0, 125},        // (P * 192 + N * 64) >> 8
        {FlowKind::Blend, 1, 0, 255, 200},       // t1 = N, t2 = (N * 255 + 255) >> 8 = N
        {FlowKind::Blend, 0, 0, 0, 100},
        {FlowKind::Blend, 256, 0, 0, 200},
        {FlowKind::BlendZero, 64, 0, 0, 125},    // as kind A with both masks 0
        {FlowKind::BlendMedian, 64, 0, 0, 125},
        {FlowKind::BlendMedian, 200, 0, 0, 178}, // (P * 56 + N * 200) >> 8
    };
    for (auto &[name, kernels] : kernelSets(8))
        for (const Row &r : rows)
            for (int pel : {1, 2, 4}) {
                FlowCase c(kW, kH, pel, 1);
                c.fillFinest(c.next, 200);
                c.fillFinest(c.prev, 100);
                std::fill(c.maskB.begin(), c.maskB.end(), uint8_t(r.mB));
                std::fill(c.maskF.begin(), c.maskF.end(), uint8_t(r.mF));
                c.run(kernels[r.kind], r.t);
                for (int y = 0; y < kH; y++)
                    for (int x = 0; x < kW; x++)
                        ASSERT_EQ(c.out(x, y), r.want) << name << " kind " << int(r.kind) << " t " << r.t << " pel "
                                                       << pel << " at " << x << "," << y;
            }
}

TEST(FlowKernels, ZeroMotionSamplesFillWhereBothMasksMarkOcclusion) {
    // Kind B with both masks 255: t1 = ((P0 * 255 * 255 + 255) >> 8 + 255) >> 8,
    // 199 for P0 = 200; t2 the same from N0. The moved fetches drop out.
    for (auto &[name, kernels] : kernelSets(8)) {
        FlowCase c(kW, kH, 2, 1);
        c.fillFinest(c.prev, 200);
        c.fillFinest(c.next, 200);
        // Motion fetches land on column 0 of each row, which holds other values.
        for (int y = 0; y < 2 * kH; y++) {
            c.setFinest(c.prev, 0, y, 7);
            c.setFinest(c.next, 0, y, 9);
        }
        for (int x = 1; x < kW; x++)
            for (int y = 0; y < kH; y++)
                c.field[0][size_t(y) * c.stride + x] = c.field[1][size_t(y) * c.stride + x] = int16_t(-2 * x);
        std::fill(c.maskB.begin(), c.maskB.end(), uint8_t(255));
        std::fill(c.maskF.begin(), c.maskF.end(), uint8_t(255));
        c.run(kernels[FlowKind::BlendZero], 100);
        for (int x = 1; x < kW; x++)
            EXPECT_EQ(c.out(x, 1), 199u) << name << " x " << x;
    }
}

TEST(FlowKernels, MedianFollowsTheSecondOrderFetchNearTheEarlierFrame) {
    // mF = 255, mB = 0 and t = 1: t1 = median(P, N, N2), t2 = N and the
    // output (t1 * 255 + N) >> 8 stays next to the median.
    const struct {
        uint32_t p, n, n2, want;
    } rows[] = {{10, 200, 90, 90}, {10, 200, 250, 200}, {10, 200, 5, 10}, {150, 40, 100, 99}};
    for (auto &[name, kernels] : kernelSets(8))
        for (const auto &r : rows) {
            FlowCase c(kW, kH, 1, 1);
            c.fillFinest(c.prev, r.p);
            c.fillFinest(c.next, r.n);
            // The second-order backward field of row 0 points two rows down:
            // (255 * 3) >> 8 = 2. Row 2 of the later frame holds N2.
            for (int x = 0; x < kW; x++) {
                c.setFinest(c.next, x, 2, r.n2);
                c.field[6][size_t(x)] = 3;
            }
            std::fill(c.maskF.begin(), c.maskF.end(), uint8_t(255));
            c.run(kernels[FlowKind::BlendMedian], 1);
            for (int x = 0; x < kW; x++)
                ASSERT_EQ(c.out(x, 0), r.want) << name << " p " << r.p << " n " << r.n << " n2 " << r.n2;
        }
}

TEST(FlowKernels, ScaledComponentsRoundTowardMinusInfinity) {
    // t = 100: a component of -1 moves the forward fetch one sample left (or
    // up), +1 leaves it in place. The earlier frame holds 10 * column + row.
    for (auto &[name, kernels] : kernelSets(8))
        for (int v : {-1, 1})
            for (int vertical = 0; vertical < 2; vertical++) {
                FlowCase c(kW, kH, 1, 1);
                for (int y = 0; y < kH; y++)
                    for (int x = 0; x < kW; x++)
                        c.setFinest(c.prev, x, y, uint32_t(10 * x + y));
                for (int y = 1; y < kH; y++)
                    for (int x = 1; x < kW; x++)
                        c.field[vertical ? 3 : 1][size_t(y) * c.stride + x] = int16_t(v);
                // Kind A with t = 0 would ignore the vectors; mF = 0 and mB = 255
                // make both halves the forward fetch P at any t.
                std::fill(c.maskB.begin(), c.maskB.end(), uint8_t(255));
                c.run(kernels[FlowKind::Blend], 100);
                for (int y = 1; y < kH; y++)
                    for (int x = 1; x < kW; x++) {
                        const int sx = x - (v < 0 && !vertical), sy = y - (v < 0 && vertical);
                        // (P * 255 + 255) >> 8 = P for 8-bit samples.
                        ASSERT_EQ(c.out(x, y), uint32_t(10 * sx + sy)) << name << " v " << v << " at " << x << "," << y;
                    }
            }
}

TEST(FlowKernels, SixteenBitMixesKeepTheEightBitWeights) {
    // A mix of a sample with itself gives (255 * x + 255) >> 8 above 255, and
    // the 16-bit kind B products pass 2^31 without harm.
    for (auto &[name, kernels] : kernelSets(16)) {
        FlowCase a(kW, kH, 2, 2);
        a.fillFinest(a.prev, 1000);
        a.fillFinest(a.next, 1000);
        a.run(kernels[FlowKind::Blend], 0);
        EXPECT_EQ(a.out(kW - 1, kH - 1), (255u * 1000 + 255) >> 8) << name;

        FlowCase b(kW, kH, 2, 2);
        b.fillFinest(b.prev, 65535);
        b.fillFinest(b.next, 65535);
        std::fill(b.maskB.begin(), b.maskB.end(), uint8_t(255));
        std::fill(b.maskF.begin(), b.maskF.end(), uint8_t(255));
        b.run(kernels[FlowKind::BlendZero], 77);
        // f = h = 0; ((65535 * 255 * 255 + 255) >> 8 + 255) >> 8.
        const uint64_t inner = ((uint64_t(65535) * 255 * 255 + 255) >> 8) + 255;
        EXPECT_EQ(b.out(0, 0), uint32_t(inner >> 8)) << name;
        EXPECT_EQ(b.out(kW - 1, kH - 1), uint32_t(inner >> 8)) << name;

        FlowCase m(kW, kH, 4, 2);
        m.fillFinest(m.prev, 65535);
        m.fillFinest(m.next, 0);
        std::fill(m.maskF.begin(), m.maskF.end(), uint8_t(255));
        m.run(kernels[FlowKind::Blend], 128);
        // ((N + P) * 256 + 255 * (N - P)) >> 9 with N = 0, P = 65535.
        EXPECT_EQ(m.out(3, 1), uint32_t((65535 * 256 - 255 * 65535) >> 9)) << name;
    }
}

TEST(FlowKernels, KindsBAndCWithClearMasksEqualKindA) {
    std::mt19937 rng(5);
    for (auto &[name, kernels] : kernelSets(8))
        for (int pel : {1, 2, 4})
            for (int t : {0, 37, 128, 200, 256}) {
                FlowCase c(kW, kH, pel, 1);
                for (int y = 0; y < pel * kH; y++)
                    for (int x = 0; x < pel * kW; x++) {
                        c.setFinest(c.prev, x, y, rng() & 255);
                        c.setFinest(c.next, x, y, rng() & 255);
                    }
                for (int i = 0; i < 8; i++)
                    for (int y = 0; y < kH; y++)
                        for (int x = 0; x < kW; x++) {
                            const bool horizontal = (i % 4) < 2;
                            const int at = pel * (horizontal ? x : y), limit = pel * (horizontal ? kW : kH);
                            c.field[i][size_t(y) * c.stride + x] = int16_t(int(rng() % uint32_t(limit)) - at);
                        }
                std::vector<uint8_t> out[3];
                for (FlowKind k : {FlowKind::Blend, FlowKind::BlendZero, FlowKind::BlendMedian}) {
                    c.run(kernels[k], t);
                    out[int(k)] = c.dst;
                }
                EXPECT_EQ(out[1], out[0]) << name << " pel " << pel << " t " << t;
                EXPECT_EQ(out[2], out[0]) << name << " pel " << pel << " t " << t;
            }
}

TEST(FlowKernels, BlendFramesMixesByTimeWithoutRounding) {
    const uint8_t a8[3] = {0, 255, 100}, b8[3] = {255, 0, 101};
    uint8_t d8[3] = {};
    blendFrames(d8, a8, b8, 1, 3, 3, 3, 3, 64, 8);
    EXPECT_EQ(d8[0], 63);  // 255 * 64 >> 8
    EXPECT_EQ(d8[1], 191); // 255 * 192 >> 8
    EXPECT_EQ(d8[2], 100);
    blendFrames(d8, a8, b8, 1, 3, 3, 3, 3, 0, 8);
    EXPECT_EQ(std::vector<uint8_t>(d8, d8 + 3), std::vector<uint8_t>(a8, a8 + 3));
    blendFrames(d8, a8, b8, 1, 3, 3, 3, 3, 256, 8);
    EXPECT_EQ(std::vector<uint8_t>(d8, d8 + 3), std::vector<uint8_t>(b8, b8 + 3));

    // 16-bit samples over two rows with different pitches.
    const uint16_t a16[2][4] = {{65535, 0, 0, 0}, {1000, 0, 0, 0}}, b16[2][2] = {{0, 0}, {3000, 0}};
    uint16_t d16[2][3] = {};
    blendFrames(reinterpret_cast<uint8_t *>(d16), reinterpret_cast<const uint8_t *>(a16),
                reinterpret_cast<const uint8_t *>(b16), 2, 1, 6, 8, 4, 128, 16);
    EXPECT_EQ(d16[0][0], 32767);
    EXPECT_EQ(d16[1][0], 2000);
    EXPECT_EQ(d16[0][1], 0); // outside the width: untouched
}

TEST(FlowKernels, SelectionFollowsBitsOptAndAvx2) {
    const uint32_t saved = g_cpuFeatures;
    g_cpuFeatures = CPU_FEATURE_AVX2;
    EXPECT_EQ(selectFlowInterpolationKernels(8, 1)[FlowKind::Blend], flowBlend8Avx2);
    EXPECT_EQ(selectFlowInterpolationKernels(8, 0)[FlowKind::BlendZero], flowBlendZero8);
    EXPECT_EQ(selectFlowInterpolationKernels(10, 1)[FlowKind::BlendMedian], flowBlendMedian16Avx2);
    EXPECT_EQ(selectFlowInterpolationKernels(16, 0)[FlowKind::Blend], flowBlend16);
    g_cpuFeatures = 0;
    EXPECT_EQ(selectFlowInterpolationKernels(8, 1)[FlowKind::BlendMedian], flowBlendMedian8);
    EXPECT_EQ(selectFlowInterpolationKernels(12, 1)[FlowKind::BlendZero], flowBlendZero16);
    g_cpuFeatures = saved;
}

} // namespace
} // namespace qn
