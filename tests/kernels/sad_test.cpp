// SAD kernels: extreme inputs at full range, and the line-split kernels at
// every position of the reference within a 64-byte cache line.
#include <gtest/gtest.h>

#include <string>

#include "kernels/sad.h"
#include "test_blocks.h"

namespace {

using namespace qn;
using qn::test::TestBlock;

// Rows from the AVX2 list need avx2 whatever variant their key holds, so the flag is tested before
// the key. For the main list the key's variant decides, and the default covers the portable
// kernels and the variants that x86-64 itself guarantees, such as SSE2. A kernel called without
// this test could end the whole run with an illegal instruction.
bool runnable(const SadKernelRow &row, bool avx2Map) {
    __builtin_cpu_init();
    if (avx2Map)
        return __builtin_cpu_supports("avx2");
    switch (kernelKeyVariant(row.key)) {
    case SAD_VARIANT_SSE3: return __builtin_cpu_supports("sse3");
    case SAD_VARIANT_LINESPLIT: return __builtin_cpu_supports("ssse3");
    default: return true;
    }
}

// The three functions get the largest sample value as an argument because a lambda that captured
// it would not convert to a plain function pointer.
struct Pattern {
    const char *name;
    uint32_t (*src)(int x, int y, uint32_t max);
    uint32_t (*ref)(int x, int y, uint32_t max);
    uint64_t (*want)(int w, int h, uint32_t max);
};

// Every kernel of every size, on blocks that meet every kernel's conditions:
// packed, 64-byte aligned source rows, reference pitch a multiple of 16.
TEST(SadKernels, ExtremeBlocksGiveTheExactSum) {
    // The single differing sample sits at (1, 0), which lies inside even the 2x2 and 8x1 blocks: 0
    // against 255 there and 127 against 127 elsewhere gives 255. Alternating blocks differ by the
    // maximum at every sample but with changing sign, so a kernel that summed signed differences
    // would get 0.
    const Pattern patterns[] = {
        {"identical", [](int x, int y, uint32_t m) { return (x * 7 + y * 3) % (m + 1); },
         [](int x, int y, uint32_t m) { return (x * 7 + y * 3) % (m + 1); },
         [](int, int, uint32_t) { return uint64_t(0); }},
        {"max against zero", [](int, int, uint32_t m) { return m; }, [](int, int, uint32_t) { return 0u; },
         [](int w, int h, uint32_t m) { return uint64_t(w) * h * m; }},
        {"zero against max", [](int, int, uint32_t) { return 0u; }, [](int, int, uint32_t m) { return m; },
         [](int w, int h, uint32_t m) { return uint64_t(w) * h * m; }},
        {"one sample zero against max", [](int x, int y, uint32_t m) { return x == 1 && y == 0 ? 0u : m / 2; },
         [](int x, int y, uint32_t m) { return x == 1 && y == 0 ? m : m / 2; },
         [](int, int, uint32_t m) { return uint64_t(m); }},
        {"alternating", [](int x, int y, uint32_t m) { return (x + y) % 2 ? m : 0u; },
         [](int x, int y, uint32_t m) { return (x + y) % 2 ? 0u : m; },
         [](int w, int h, uint32_t m) { return uint64_t(w) * h * m; }},
    };
    auto check = [&](const SadKernelRow &row) {
        const auto [w, h, bytes, max] = test::keyBlock(row.key);
        for (const Pattern &p : patterns) {
            TestBlock src(w, h, bytes);
            // Row bytes are rounded up to 16 and one more unit of 16 is added: rows of 4 and of 16
            // bytes both get a pitch of 32. The two pitches thus differ, so a kernel that mixed
            // them up would read the wrong rows.
            TestBlock ref(w, h, bytes, (intptr_t(w) * bytes + 15) / 16 * 16 + 16);
            src.fill(w, h, [&](int x, int y) { return p.src(x, y, max); });
            ref.fill(w, h, [&](int x, int y) { return p.ref(x, y, max); });
            EXPECT_EQ(row.kernel(src.data, src.pitch, ref.data, ref.pitch), p.want(w, h, max))
                << row.name << ": " << p.name;
        }
    };
    for (const SadKernelRow &row : sadKernelRows())
        if (runnable(row, false))
            check(row);
    for (const SadKernelRow &row : sadKernelRowsAvx2())
        if (runnable(row, true))
            check(row);
}

TEST(SadKernels, LineSplitKernelsMatchAtEveryLinePosition) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "this processor has no ssse3";
    const struct {
        SadKernel kernel, portable;
        int height;
        const char *name;
    } kernels[] = {{sad16x8LineSplitSsse3, sad16x8u8, 8, "sad16x8LineSplitSsse3"},
                   {sad16x16LineSplitSsse3, sad16x16u8, 16, "sad16x16LineSplitSsse3"}};
    std::mt19937 rng(7);
    for (const auto &k : kernels) {
        // Pitches 64 and 128 keep all rows at the same place in the cache line; 80 moves each row
        // on by 16 bytes, and 83 gives odd steps. A 16-byte row crosses a line once it starts at
        // position 49 or later.
        for (intptr_t refPitch : {64, 80, 128, 83}) {
            for (int position = 0; position < 64; position++) {
                TestBlock src(16, k.height, 1);
                // At pitch 64 and position 63 the last row runs 15 bytes past the filled area.
                // TestBlock's spare storage absorbs that, with at least 129 bytes behind the rows.
                TestBlock ref(refPitch, k.height, 1, refPitch, 0);
                src.fill(16, k.height, [&](int, int) { return rng() & 255; });
                ref.fill(int(refPitch), k.height, [&](int, int) { return rng() & 255; });
                const uint8_t *r = ref.data + position;
                ASSERT_EQ(k.kernel(src.data, 16, r, refPitch), k.portable(src.data, 16, r, refPitch))
                    << k.name << " at line position " << position << ", pitch " << refPitch;
                // Bytes next to the row never count. (An odd pitch takes the plain path.)
                for (int y = 0; y < k.height; y++) {
                    if (position > 0)
                        ref.data[y * refPitch + position - 1] ^= 0xFF;
                    if (position + 16 < refPitch)
                        ref.data[y * refPitch + position + 16] ^= 0xFF;
                }
                ASSERT_EQ(k.kernel(src.data, 16, r, refPitch), k.portable(src.data, 16, r, refPitch))
                    << k.name << " with changed neighbours at line position " << position;
            }
        }
    }
}

// 16 rows of 255 against 0 drive each half of the 16-bit accumulator of the
// hand-written 16-wide kernels to 32640 and the total to 65280.
TEST(SadKernels, SixteenBitAccumulatorsOfTheSixteenWideKernelsDoNotWrap) {
    __builtin_cpu_init();
    const struct {
        SadKernel kernel;
        const char *isa;
        bool runs;
    } kernels[] = {{sad16x16Sse2, "sse2", true},
                   {sad16x16Sse3, "sse3", bool(__builtin_cpu_supports("sse3"))},
                   {sad16x16LineSplitSsse3, "ssse3", bool(__builtin_cpu_supports("ssse3"))}};
    for (const auto &k : kernels) {
        if (!k.runs)
            continue;
        // Positions 0x31, 0x38 and 0x3F split a 16-byte row 15 + 1, 8 + 8 and 1 + 15 across a
        // line, and 0 does not split it. The reference is left unfilled because TestBlock starts
        // out zeroed.
        for (int position : {0, 0x31, 0x38, 0x3F}) {
            TestBlock src(16, 16, 1), ref(64, 16, 1, 128);
            src.fill(16, 16, [](int, int) { return 255u; });
            EXPECT_EQ(k.kernel(src.data, 16, ref.data + position, 128), 65280u) << k.isa << " at " << position;
        }
    }
}

} // namespace
