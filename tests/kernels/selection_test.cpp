// Kernel selection: which kernel each selector returns for made-up processor
// feature sets, and the contents of the maps it reads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CPU/cpu.h"
#include "kernels/luma_sum.h"
#include "kernels/sad.h"
#include "kernels/satd.h"

namespace {

using namespace qn;

// Feature sets as a detection might report them; each holds the ones below.
constexpr uint32_t kSse2Only = CPU_FEATURE_MMX | CPU_FEATURE_MMXEXT | CPU_FEATURE_SSE | CPU_FEATURE_SSE2;
constexpr uint32_t kSse3 = kSse2Only | CPU_FEATURE_SSE3;
// The cache line bit is given to this set and left out of kSse41 and kAvx, so that SSSE3 alone can
// be told from SSSE3 with a 64-byte line.
constexpr uint32_t kSsse3Line64 = kSse3 | X264_CPU_SSSE3 | CPU_FEATURE_CACHELINE_64;
constexpr uint32_t kSse41 = kSse3 | X264_CPU_SSSE3 | X264_CPU_SSE4 | CPU_FEATURE_SSE42;
constexpr uint32_t kAvx = kSse41 | CPU_FEATURE_AVX;
constexpr uint32_t kXop = kAvx | CPU_FEATURE_XOP;
constexpr uint32_t kAvx2 = kAvx | CPU_FEATURE_AVX2;
constexpr uint32_t kAvx2Line64 = kAvx2 | CPU_FEATURE_CACHELINE_64;
// kXop and kAvx2 both extend kAvx but do not contain each other; this set joins them to show which
// of the two wins.
constexpr uint32_t kXopAvx2 = kXop | CPU_FEATURE_AVX2;

// One selector call and the kernel it must return.
template <typename Kernel>
struct SelectCase {
    int opt;
    uint32_t features;
    uint32_t width, height, bits;
    // Compared as a pointer and not called, so a table can name features that the running
    // processor lacks.
    Kernel want;
    const char *what;
};

TEST(SadSelection, FollowsTheVariantOrderForEachFeatureSet) {
    // At 8 bits the cases pin this preference: the AVX2 map, then the line-split kernels, SSE3,
    // the variants that need no feature bit, and last the portable kernel. A size missing at one
    // step falls to the next: with AVX2, 16x1 gets the SSE2 kernel and 8x16 the portable one. Line
    // split needs both SSSE3 and the 64-byte line bit. At 16 bits with opt 1 the SSE2 kernel is
    // expected for all feature sets tried, and opt 0 overrides everything.
    const SelectCase<SadKernel> cases[] = {
        {0, kAvx2Line64, 16, 16, 8, sad16x16u8, "opt 0 keeps the portable kernel"},
        {0, kAvx2, 4, 4, 8, sad4x4u8, "opt 0, 4x4"},
        {0, kAvx2, 128, 128, 16, sad128x128u16, "opt 0, 16-bit"},
        {1, 0, 4, 4, 8, sad4x4Mmx2, "no feature bits still admit variant 1"},
        {1, 0, 16, 16, 8, sad16x16Sse2, "no feature bits still admit variant 3"},
        {1, kSse2Only, 16, 8, 8, sad16x8Sse2, "SSE2 only"},
        {1, kSse2Only, 8, 8, 8, sad8x8u8Sse2, "SSE2 only, 8x8"},
        {1, kSse3, 16, 16, 8, sad16x16Sse3, "SSE3"},
        {1, kSse3, 16, 8, 8, sad16x8Sse3, "SSE3, 16x8"},
        {1, kSse3, 32, 32, 8, sad32x32u8Sse2, "SSE3 has nothing for 32x32"},
        {1, kSsse3Line64, 16, 16, 8, sad16x16LineSplitSsse3, "SSSE3 with a 64-byte line wins over SSE3"},
        {1, kSsse3Line64, 16, 8, 8, sad16x8LineSplitSsse3, "SSSE3 with a 64-byte line, 16x8"},
        {1, kSse41, 16, 16, 8, sad16x16Sse3, "SSSE3 without the line bit stays with SSE3"},
        {1, kSse3 | CPU_FEATURE_CACHELINE_64, 16, 16, 8, sad16x16Sse3, "the line bit without SSSE3 stays with SSE3"},
        {1, kAvx, 16, 16, 8, sad16x16Sse3, "AVX adds nothing to SAD"},
        {1, kXop, 16, 8, 8, sad16x8Sse3, "XOP adds nothing to SAD"},
        {1, kAvx2, 16, 16, 8, sad16x16Avx2, "AVX2"},
        {1, kAvx2Line64, 16, 8, 8, sad16x8Avx2, "the AVX2 map comes after the line-split variant"},
        {1, kAvx2, 16, 2, 8, sad16x2Avx2, "AVX2, 16x2"},
        {1, kAvx2, 128, 128, 8, sad128x128Avx2, "AVX2, 128x128"},
        {1, kAvx2, 16, 1, 8, sad16x1u8Sse2, "the AVX2 map has no 16x1"},
        {1, kAvx2, 8, 8, 8, sad8x8u8Sse2, "the AVX2 map has no 8x8"},
        {1, kAvx2, 4, 8, 8, sad4x8Mmx2, "4x8 keeps variant 1 on AVX2"},
        {1, kAvx2, 8, 16, 8, sad8x16u8, "8x16 has only the portable kernel"},
        {1, kAvx2, 2, 2, 8, sad2x2u8, "2x2 has only the portable kernel"},
        {1, kAvx2, 2, 4, 8, sad2x4u8, "2x4 has only the portable kernel"},
        {1, kAvx2Line64, 16, 16, 16, sad16x16u16Sse2, "16-bit gets variant 3 whatever the processor"},
        {1, 0, 2, 2, 16, sad2x2u16Sse2, "16-bit 2x2 without features"},
        {1, kSsse3Line64, 4, 4, 16, sad4x4u16Sse2, "16-bit 4x4"},
    };
    for (const SelectCase<SadKernel> &c : cases)
        EXPECT_EQ(selectSadKernel(c.width, c.height, c.bits, c.opt, c.features), c.want) << c.what;
}

TEST(SadSelection, FindsAvx2KernelsOnlyWhereTheMapHasThem) {
    // This lookup takes no feature set, so a kernel it returns still needs a processor with AVX2.
    // Null means that the map lacks the size or depth; selectSadKernel then goes on to its other
    // variants, as the 8x8 and 16x1 cases above show.
    EXPECT_EQ(findSadKernelAvx2(16, 4, 8), sad16x4Avx2);
    EXPECT_EQ(findSadKernelAvx2(64, 128, 8), sad64x128Avx2);
    EXPECT_EQ(findSadKernelAvx2(16, 16, 16), nullptr);
    EXPECT_EQ(findSadKernelAvx2(8, 8, 8), nullptr);
    EXPECT_EQ(findSadKernelAvx2(16, 1, 8), nullptr);
    EXPECT_EQ(findSadKernelAvx2(512, 512, 8), nullptr);
}

TEST(SatdSelection, FollowsTheVariantOrderForEachFeatureSet) {
    // The preference runs from AVX2 through XOP, AVX, SSE4.1 and SSSE3 down to the kernels that
    // need no feature bit, and it is applied per size. With both XOP and AVX2, 8x4 gets XOP
    // because AVX2 has no 8x4, while 16x16 gets AVX2. Unlike SAD, 16-bit blocks get the portable
    // kernel even with opt 1.
    const SelectCase<SatdKernel> cases[] = {
        {0, kXopAvx2, 16, 16, 8, satd16x16u8, "opt 0 keeps the portable kernel"},
        {0, kAvx2, 4, 4, 16, satd4x4u16, "opt 0, 16-bit"},
        {1, 0, 4, 4, 8, satd4x4Mmx2, "4x4 without SSSE3"},
        {1, 0, 8, 4, 8, satd8x4Sse2, "8x4 without features"},
        {1, kSse2Only, 16, 16, 8, satd16x16Sse2, "SSE2 only"},
        {1, kSse2Only, 64, 32, 8, satd64x32Sse2, "SSE2 only, composite"},
        {1, kSse3, 8, 8, 8, satd8x8Sse2, "SSE3 adds nothing to SATD"},
        {1, kSsse3Line64, 4, 4, 8, satd4x4Ssse3, "SSSE3"},
        {1, kSsse3Line64, 32, 16, 8, satd32x16Ssse3, "SSSE3, composite"},
        {1, kSse41, 8, 4, 8, satd8x4Sse4, "SSE4.1"},
        {1, kSse41, 128, 128, 8, satd128x128Sse4, "SSE4.1, composite"},
        {1, kAvx, 16, 8, 8, satd16x8Avx, "AVX"},
        {1, kXop, 4, 4, 8, satd4x4Xop, "XOP"},
        {1, kXop, 64, 64, 8, satd64x64Xop, "XOP, composite"},
        {1, kAvx2, 4, 4, 8, satd4x4Avx, "AVX2 has no 4x4: AVX"},
        {1, kAvx2, 8, 4, 8, satd8x4Avx, "AVX2 has no 8x4: AVX"},
        {1, kAvx2, 8, 8, 8, satd8x8Avx2, "AVX2"},
        {1, kAvx2, 128, 64, 8, satd128x64Avx2, "AVX2, composite"},
        {1, kXopAvx2, 4, 4, 8, satd4x4Xop, "XOP and AVX2, 4x4: XOP"},
        {1, kXopAvx2, 8, 4, 8, satd8x4Xop, "XOP and AVX2, 8x4: XOP"},
        {1, kXopAvx2, 16, 16, 8, satd16x16Avx2, "XOP and AVX2, 16x16: AVX2"},
        {1, kXopAvx2, 32, 32, 8, satd32x32Avx2, "XOP and AVX2, composite: AVX2"},
        {1, kXopAvx2, 16, 16, 16, satd16x16u16, "16-bit stays portable"},
        {1, kXopAvx2, 128, 128, 16, satd128x128u16, "16-bit 128x128 stays portable"},
    };
    for (const SelectCase<SatdKernel> &c : cases)
        EXPECT_EQ(selectSatdKernel(c.width, c.height, c.bits, c.opt, c.features), c.want) << c.what;
}

TEST(LumaSumSelection, TakesTheSse2KernelAtEightBitsWithOpt) {
    // The selector has no feature argument: at 8 bits opt alone chooses between the portable and
    // the SSE2 kernel, which is enough because SSE2 is part of x86-64. The 128x128 case pins that
    // opt 1 changes nothing at 16 bits.
    EXPECT_EQ(selectLumaSumKernel(16, 16, 8, 0), lumaSum16x16u8);
    EXPECT_EQ(selectLumaSumKernel(16, 16, 8, 1), lumaSum16x16u8Sse2);
    EXPECT_EQ(selectLumaSumKernel(4, 4, 8, 1), lumaSum4x4u8Sse2);
    EXPECT_EQ(selectLumaSumKernel(128, 128, 16, 1), lumaSum128x128u16);
    EXPECT_EQ(selectLumaSumKernel(16, 2, 16, 0), lumaSum16x2u16);
}

// A size or width without a portable kernel gives no kernel at all, with or
// without opt and whatever the processor offers; the caller reports it.
TEST(KernelSelection, SizesWithoutAPortableKernelGiveNoKernel) {
    // A depth of 8 + 256 = 264 has the same low byte as 8, so a key that kept one byte of the
    // depth would wrongly find the 16x16 kernel. A depth of 10 is refused too, since the kernels
    // here are keyed by 8 or 16 bits.
    const struct {
        uint32_t w, h, bits;
    } sizes[] = {{3, 3, 8}, {16, 16, 10}, {256, 16, 8}, {0, 0, 8}, {4, 4, 0}, {16, 16, 8 + 256}};
    for (const auto &s : sizes) {
        for (int opt = 0; opt < 2; opt++) {
            EXPECT_EQ(selectSadKernel(s.w, s.h, s.bits, opt, kAvx2Line64), nullptr) << s.w << "x" << s.h;
            EXPECT_EQ(selectSatdKernel(s.w, s.h, s.bits, opt, kXopAvx2), nullptr) << s.w << "x" << s.h;
            EXPECT_EQ(selectLumaSumKernel(s.w, s.h, s.bits, opt), nullptr) << s.w << "x" << s.h;
        }
    }
    // Sizes that only some families hold.
    for (int opt = 0; opt < 2; opt++) {
        // SAD has 8-bit kernels for both 16x2 and 8x16, so these nulls come from the SATD table's
        // own sizes and not from a limit shared by the families.
        EXPECT_EQ(selectSatdKernel(16, 2, 8, opt, kXopAvx2), nullptr);
        EXPECT_EQ(selectSatdKernel(8, 16, 8, opt, kXopAvx2), nullptr); // a chroma-only size
        EXPECT_EQ(selectLumaSumKernel(8, 16, 8, opt), nullptr);
        EXPECT_EQ(selectLumaSumKernel(2, 2, 16, opt), nullptr);
    }
    // The noexcept operator does not evaluate its operand, so nothing is called here; the checks
    // are on the declarations.
    EXPECT_TRUE(noexcept(selectSadKernel(0, 0, 0, 0, 0)));
    EXPECT_TRUE(noexcept(selectSatdKernel(0, 0, 0, 0, 0)));
    EXPECT_TRUE(noexcept(selectLumaSumKernel(0, 0, 0, 0)));
}

TEST(KernelMaps, HoldEveryRowOnceAndAPortableKernelPerSize) {
    // The counts are exact, so adding or removing a kernel row means changing them here.
    EXPECT_EQ(sadKernelRows().size(), 109u);
    EXPECT_EQ(g_sadKernelMap.size(), 109u);
    EXPECT_EQ(sadKernelRowsAvx2().size(), 17u);
    EXPECT_EQ(g_sadKernelMapAvx2.size(), 16u);
    EXPECT_EQ(satdKernelRows().size(), 86u);
    EXPECT_EQ(g_satdKernelMap.size(), 86u);
    EXPECT_EQ(lumaSumKernelRows().size(), 36u);
    EXPECT_EQ(g_lumaSumKernelMap.size(), 36u);

    // These 27 sizes each need a portable kernel at 8 and at 16 bits and an SSE2 kernel at 16
    // bits, which makes 81 of the 109 rows. The other 28 are still covered by the variant and name
    // checks below.
    const uint32_t sadSizes[][2] = {{2, 2},   {2, 4},   {4, 2},   {4, 4},   {4, 8},    {8, 1},   {8, 2},
                                    {8, 4},   {8, 8},   {8, 16},  {16, 1},  {16, 2},   {16, 4},  {16, 8},
                                    {16, 16}, {16, 32}, {32, 8},  {32, 16}, {32, 32},  {32, 64}, {64, 16},
                                    {64, 32}, {64, 64}, {64, 128}, {128, 32}, {128, 64}, {128, 128}};
    for (const auto &s : sadSizes)
        for (uint32_t bits : {8u, 16u}) {
            EXPECT_TRUE(g_sadKernelMap.contains(kernelKey(s[0], s[1], bits, 0))) << s[0] << "x" << s[1];
            EXPECT_TRUE(g_sadKernelMap.contains(kernelKey(s[0], s[1], 16, SAD_VARIANT_SSE2)));
        }
    for (const auto &e : g_sadKernelMap.entries()) {
        const uint32_t v = kernelKeyVariant(e.key);
        // A variant outside this set fails, so a new one has to be added here as well as to the
        // map.
        EXPECT_TRUE(v == 0 || v == 1 || v == 3 || v == 4 || v == 6) << std::hex << e.key;
    }
    // Inserting a name a second time reports false. Two rows with one name could not be told apart
    // in the failure messages of the SAD tests.
    std::set<std::string> names;
    for (const SadKernelRow &r : sadKernelRows())
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
}

} // namespace
