// The XOP SATD kernels on a processor without XOP: the kernel file is built
// here once more with its two XOP instructions replaced by plain code that
// follows their definitions (a two-source byte permute; four signed 16-bit
// lanes added into each 64-bit lane), so that everything else in the file is
// checked against the portable kernels. The library's own XOP kernels are
// checked by the kernel-check harness where the processor has XOP.
#include <x86intrin.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "kernels/satd.h"
#include "test_blocks.h"

namespace {

__m128i emulatedPerm(__m128i a, __m128i b, __m128i selector) {
    uint8_t bytes[32], sel[16], out[16];
    std::memcpy(bytes, &a, 16);
    std::memcpy(bytes + 16, &b, 16);
    std::memcpy(sel, &selector, 16);
    for (int i = 0; i < 16; i++)
        out[i] = sel[i] < 32 ? bytes[sel[i]] : 0; // only the plain byte selection is used
    __m128i r;
    std::memcpy(&r, out, 16);
    return r;
}

__m128i emulatedHaddq(__m128i a) {
    int16_t w[8];
    std::memcpy(w, &a, 16);
    const int64_t q[2] = {int64_t(w[0]) + w[1] + w[2] + w[3], int64_t(w[4]) + w[5] + w[6] + w[7]};
    __m128i r;
    std::memcpy(&r, q, 16);
    return r;
}

} // namespace

namespace qn_xop_emulated {
using SatdKernel = qn::SatdKernel;
}

#define _mm_perm_epi8 emulatedPerm
#define _mm_haddq_epi16 emulatedHaddq
#define qn qn_xop_emulated
#include "../../src/kernels/x86/satd_xop.cpp"
#undef qn
#undef _mm_perm_epi8
#undef _mm_haddq_epi16

namespace {

using qn::test::TestBlock;

TEST(XopSatdLogic, MatchesThePortableKernels) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx"))
        GTEST_SKIP() << "this processor has no avx";
    const struct {
        qn::SatdKernel emulated, portable;
        int w, h;
    } kernels[] = {
        {qn_xop_emulated::satd4x4Xop, qn::satd4x4u8, 4, 4},
        {qn_xop_emulated::satd8x4Xop, qn::satd8x4u8, 8, 4},
        {qn_xop_emulated::satd8x8Xop, qn::satd8x8u8, 8, 8},
        {qn_xop_emulated::satd16x8Xop, qn::satd16x8u8, 16, 8},
        {qn_xop_emulated::satd16x16Xop, qn::satd16x16u8, 16, 16},
        {qn_xop_emulated::satd32x16Xop, qn::satd32x16u8, 32, 16},
        {qn_xop_emulated::satd128x128Xop, qn::satd128x128u8, 128, 128},
    };
    std::mt19937 rng(5);
    for (const auto &k : kernels) {
        for (int round = 0; round < 20; round++) {
            TestBlock a(k.w, k.h, 1, k.w + 3, 1), b(k.w, k.h, 1, k.w + 7, 2);
            // Random blocks, then the extremes: all 255 against 0 and the
            // Hadamard sign pattern that maximises every coefficient.
            a.fill(k.w, k.h, [&](int x, int y) {
                if (round == 0)
                    return 255u;
                if (round == 1)
                    return ((x & y & 1) ^ ((x >> 1) & (y >> 1) & 1)) ? 0u : 255u;
                return uint32_t(rng() & 255u);
            });
            b.fill(k.w, k.h, [&](int x, int y) {
                if (round == 0)
                    return 0u;
                if (round == 1)
                    return ((x & y & 1) ^ ((x >> 1) & (y >> 1) & 1)) ? 255u : 0u;
                return uint32_t(rng() & 255u);
            });
            EXPECT_EQ(k.emulated(a.data, a.pitch, b.data, b.pitch), k.portable(a.data, a.pitch, b.data, b.pitch))
                << k.w << "x" << k.h << " round " << round;
        }
    }
}

} // namespace
