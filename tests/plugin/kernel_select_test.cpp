// Kernel keys, compile-time maps and the selection rule, as seen through the
// block-copy and overlap-add selectors.
#include "CPU/cpu.h"
#include "plugin/copy_kernels.h"
#include "plugin/kernel_map.h"
#include "plugin/overlap_add.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace qn;

// The tests compare kernel pointers found through two routes: a direct lookup of a packed key in a
// map, and the selector that production code calls. This list of 27 block sizes drives the loops
// over the copy and overlap-add maps, and the expected counts derive from it. A small map of dummy
// functions checks sorting, merging and the variant rule apart from the real kernels. Overlap-add
// selection reads the global feature mask, so those cases set it through FeatureScope for one call
// at a time.
constexpr std::pair<uint32_t, uint32_t> kBlockSizes[] = {
    {2, 2},   {2, 4},   {4, 2},   {4, 4},   {4, 8},    {8, 1},    {8, 2},   {8, 4},    {8, 8},
    {8, 16},  {16, 1},  {16, 2},  {16, 4},  {16, 8},   {16, 16},  {16, 32}, {32, 8},   {32, 16},
    {32, 32}, {32, 64}, {64, 16}, {64, 32}, {64, 64},  {64, 128}, {128, 32}, {128, 64}, {128, 128},
};

// Restores g_cpuFeatures after a test changes it.
struct FeatureScope {
    // The member initializer runs before the constructor body, so it captures the old mask before
    // the new one is stored.
    uint32_t saved = g_cpuFeatures;
    explicit FeatureScope(uint32_t f) { g_cpuFeatures = f; }
    ~FeatureScope() { g_cpuFeatures = saved; }
};

// The bodies are empty because the tests compare only addresses; these functions are not called.
void kA() {}
void kB() {}
void kC() {}
using TestFn = void (*)();
// The five rows are out of order and one is repeated, so the map builder has to sort and merge
// them down to four entries.
constexpr KernelEntry<TestFn> kUnsortedTable[] = {
    {kernelKey(16, 16, 8, 2), kC}, {kernelKey(4, 4, 8, 0), kA}, {kernelKey(16, 4, 8, 0), kB},
    {kernelKey(16, 4, 8, 0), kB}, // a repeated row with the same kernel is kept once
    {kernelKey(16, 16, 8, 0), kA},
};
// constinit makes the build fail if the map needs run-time initialization, so lookups don't depend
// on the order of static constructors.
constinit const KernelMap<TestFn> kTestMap = makeKernelMap<kUnsortedTable>();

TEST(KernelMap, KeysAndLookup) {
    // Each field takes one byte: 16, 16, 8, 2 packs to 0x10100802. The copy key has no variant
    // byte, so 128, 128, 16 is 0x808010.
    EXPECT_EQ(kernelKey(16, 16, 8, 2), (16u << 24) | (16u << 16) | (8u << 8) | 2u);
    EXPECT_EQ(copyKernelKey(128, 128, 16), 0x808010u);
    EXPECT_EQ(kTestMap.size(), 4u);
    // Starting at 0 with a strict comparison proves ascending order and unique keys at once.
    uint32_t last = 0;
    for (const auto &e : kTestMap.entries()) {
        EXPECT_LT(last, e.key);
        last = e.key;
    }
    EXPECT_EQ(kTestMap.find(kernelKey(16, 4, 8, 0)), &kB);
    EXPECT_EQ(kTestMap.find(kernelKey(16, 16, 8, 2)), &kC);
    EXPECT_EQ(kTestMap.find(kernelKey(16, 16, 8, 1)), nullptr);
    // These two keys lie below the smallest and above the largest entry, which tests both ends of
    // the search.
    EXPECT_EQ(kTestMap.find(0), nullptr);
    EXPECT_EQ(kTestMap.find(0xFFFFFFFFu), nullptr);
}

TEST(KernelMap, SelectionRule) {
    struct Case {
        const char *what;
        uint32_t w, h;
        bool opt;
        uint32_t features;
        TestFn expected;
    };
    // Order: variant 1 (no feature), then variant 2 with AVX2.
    const Case cases[] = {
        {"opt 0 keeps the portable kernel", 16, 16, false, CPU_FEATURE_AVX2, kA},
        {"opt with the feature takes variant 2", 16, 16, true, CPU_FEATURE_AVX2, kC},
        {"opt without the feature keeps the portable kernel", 16, 16, true, 0, kA},
        {"a variant the map lacks keeps the choice", 16, 4, true, CPU_FEATURE_AVX2, kB},
        {"no portable kernel: nothing, whatever the variants", 8, 8, true, CPU_FEATURE_AVX2, nullptr},
        {"sizes beyond the key fields: nothing", 256 + 16, 16, true, CPU_FEATURE_AVX2, nullptr},
    };
    // For 16x16 with AVX2 the choice starts at kA, stays there because the map has no variant 1,
    // then becomes kC at variant 2. Width 272 shifted by 24 bits would overflow to the same key as
    // width 16, so the size must be refused before the key is used.
    for (const Case &c : cases) {
        KernelSelection<TestFn> s(kTestMap, c.w, c.h, 8);
        if (c.opt)
            s.tryVariant(kTestMap, 1).tryVariant(kTestMap, 2, c.features, CPU_FEATURE_AVX2);
        EXPECT_EQ(s.kernel, c.expected) << c.what;
    }
}

TEST(CopyKernels, EverySizeAtBothWidthsSharingKernelsByBytes) {
    // Both depths of the 27 sizes give 54 keys.
    EXPECT_EQ(g_copyKernelMap.size(), 54u);
    std::set<CopyKernel> distinct;
    for (auto [w, h] : kBlockSizes) {
        const CopyKernel k8 = selectCopyKernel(w, h, 8), k16 = selectCopyKernel(w, h, 16);
        ASSERT_NE(k8, nullptr) << w << "x" << h;
        ASSERT_NE(k16, nullptr) << w << "x" << h;
        distinct.insert(k8);
        distinct.insert(k16);
        // A 16-bit block is an 8-bit block twice as wide, byte for byte.
        if (const CopyKernel twice = selectCopyKernel(2 * w, h, 8)) {
            EXPECT_EQ(k16, twice) << w << "x" << h;
        }
    }
    // The 27 8-bit sizes need a kernel each. Doubling the widths for 16 bits adds only eight new
    // byte shapes: 32x1, 32x2, 32x4, 64x8, 128x16, 256x32, 256x64 and 256x128.
    EXPECT_EQ(distinct.size(), 35u);
    EXPECT_EQ(selectCopyKernel(8, 8, 16), selectCopyKernel(16, 8, 8));
    EXPECT_EQ(selectCopyKernel(3, 3, 8), nullptr);
    EXPECT_EQ(selectCopyKernel(8, 8, 10), nullptr);
}

TEST(OverlapAddKernels, MapsHoldTheListedForms) {
    // Portable forms at two depths give 54, and variant 1 adds the 25 sizes at least 4 wide. The
    // AVX2 map holds the 22 sizes at least 8 wide, less 8x1.
    EXPECT_EQ(g_overlapAddKernelMap.size(), 79u);
    EXPECT_EQ(g_overlapAddKernelMapAvx2.size(), 21u);
    for (const auto &e : g_overlapAddKernelMap.entries())
        EXPECT_NE(e.fn, nullptr) << std::hex << e.key;
    for (const auto &e : g_overlapAddKernelMapAvx2.entries())
        EXPECT_NE(e.fn, nullptr) << std::hex << e.key;
    for (auto [w, h] : kBlockSizes) {
        EXPECT_TRUE(g_overlapAddKernelMap.contains(kernelKey(w, h, 8, 0)));
        EXPECT_TRUE(g_overlapAddKernelMap.contains(kernelKey(w, h, 16, 0)));
        EXPECT_EQ(g_overlapAddKernelMap.contains(kernelKey(w, h, 8, 1)), w >= 4);
        EXPECT_EQ(g_overlapAddKernelMapAvx2.contains(kernelKey(w, h, 8, 2)), w >= 8 && !(w == 8 && h == 1));
    }
}

TEST(OverlapAddKernels, Selection) {
    auto form = [](uint32_t w, uint32_t h, uint32_t bits, uint32_t variant) {
        return (variant == 2 ? g_overlapAddKernelMapAvx2 : g_overlapAddKernelMap).find(kernelKey(w, h, bits, variant));
    };
    struct Case {
        uint32_t w, h, bits, opt, features;
        uint32_t expectedVariant; // 99: no kernel
    };
    // The highest listed variant wins: 8x1 falls back to variant 1 because the AVX2 map lacks it,
    // 2x4 has only the portable form, and so do 16-bit blocks.
    const Case cases[] = {
        {16, 16, 8, 0, CPU_FEATURE_AVX2, 0},  {16, 16, 8, 1, CPU_FEATURE_AVX2, 2}, {16, 16, 8, 1, 0, 1},
        {8, 1, 8, 1, CPU_FEATURE_AVX2, 1},    {2, 4, 8, 1, CPU_FEATURE_AVX2, 0},   {4, 8, 8, 1, CPU_FEATURE_AVX2, 1},
        {16, 16, 16, 1, CPU_FEATURE_AVX2, 0}, {8, 2, 8, 1, ~0u, 2},                {128, 128, 8, 1, 0, 1},
        {3, 3, 8, 1, CPU_FEATURE_AVX2, 99},   {16, 16, 12, 0, 0, 99},              {1024, 16, 8, 1, 0, 99},
    };
    for (const Case &c : cases) {
        FeatureScope f(c.features);
        const OverlapAddKernel got = selectOverlapAddKernel(c.w, c.h, c.bits, c.opt);
        const OverlapAddKernel want = c.expectedVariant == 99 ? nullptr : form(c.w, c.h, c.bits, c.expectedVariant);
        EXPECT_EQ(got, want) << c.w << "x" << c.h << " bits " << c.bits << " opt " << c.opt << " features "
                             << c.features;
    }
}

} // namespace
