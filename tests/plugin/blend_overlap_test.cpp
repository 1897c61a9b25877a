// Blending windows and the overlap-add path: window values, coverage of a
// grid of blocks, and a plane rebuilt through every overlap-add form.
#include "CPU/cpu.h"
#include "plugin/blend_windows.h"
#include "plugin/overlap_add.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace qn;

// Owns one set of windows for the length of a scope. Check ok before using window or row. The
// destructor also runs after a refused init, so blendWindowsDeinit must accept what a failed
// blendWindowsInit leaves behind. Do not copy it, as both copies would deinit the same windows.
struct Windows {
    BlendWindows bw;
    bool ok;
    Windows(int w, int h, int ox, int oy) { ok = blendWindowsInit(&bw, w, h, ox, oy); }
    ~Windows() { blendWindowsDeinit(&bw); }
    // The windows lie one behind the other, windowSize entries each, with rows of blockWidth
    // entries inside: for blocks 8 wide, row 1 of window 4 begins at entry 4 * windowSize + 8.
    const int16_t *window(int k) const { return bw.windows + k * bw.windowSize; }
    std::vector<int> row(int k, int y) const {
        return std::vector<int>(window(k) + y * bw.blockWidth, window(k) + (y + 1) * bw.blockWidth);
    }
};

TEST(BlendWindows, KnownValues) {
    {
        Windows w(8, 4, 0, 0);
        ASSERT_TRUE(w.ok);
        for (int i = 0; i < kBlendWindowCount * w.bw.windowSize; i++)
            ASSERT_EQ(w.bw.windows[i], 2048) << i;
    }
    {
        // Overlap of exactly half the block: the middle profile has no flat part.
        Windows w(8, 2, 4, 0);
        ASSERT_TRUE(w.ok);
        // The next block starts 4 samples on, so entries 4 apart meet and must add up to 2048: 78
        // + 1970 and 632 + 1416. The first and last profiles hold full weight on the side without
        // a neighbour.
        const std::vector<int> middle = {78, 632, 1416, 1970, 1970, 1416, 632, 78};
        const std::vector<int> first = {2048, 2048, 2048, 2048, 1970, 1416, 632, 78};
        const std::vector<int> last = {78, 632, 1416, 1970, 2048, 2048, 2048, 2048};
        for (int y = 0; y < 2; y++) {
            EXPECT_EQ(w.row(4, y), middle);
            EXPECT_EQ(w.row(3, y), first);
            EXPECT_EQ(w.row(5, y), last);
            // Windows 0 to 8 are numbered 3 * vertical place + horizontal place. Without vertical
            // overlap the vertical place has no effect, so 0 to 2 and 6 to 8 repeat 3 to 5.
            for (int c = 0; c < 3; c++) {
                EXPECT_EQ(w.row(c, y), w.row(3 + c, y));
                EXPECT_EQ(w.row(6 + c, y), w.row(3 + c, y));
            }
        }
    }
    struct Case {
        int n, o;
        std::vector<int> middle;
    };
    // A ramp is as long as the overlap, and entries outside it stay at 2048: 4 wide with overlap 1
    // lowers just the two outer entries, to 1024. With overlap 2, 300 + 1748 again makes 2048.
    const Case ramps[] = {
        {2, 1, {1024, 1024}},
        {4, 1, {1024, 2048, 2048, 1024}},
        {4, 2, {300, 1748, 1748, 300}},
        {1, 0, {2048}}, // a single entry with no overlap (8x1 chroma blocks): all weight
    };
    for (const Case &c : ramps) {
        Windows w(c.n, 1, c.o, 0);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.row(4, 0), c.middle) << c.n << " " << c.o;
        Windows v(1, c.n, 0, c.o); // the same along the other axis
        ASSERT_TRUE(v.ok);
        for (int y = 0; y < c.n; y++)
            EXPECT_EQ(v.window(4)[y], c.middle[y]) << c.n << " " << c.o;
    }
}

TEST(BlendWindows, RefusesSizesItCannotBuild) {
    struct Case {
        int w, h, ox, oy;
    };
    // An overlap may be at most half the block: 4 of 8 works above, while 5 of 8 and 1 of 1 are
    // refused. Zero sizes and a negative overlap are refused as well.
    const Case cases[] = {{0, 8, 0, 0}, {8, 0, 0, 0}, {8, 8, 5, 0}, {8, 8, 0, 5}, {8, 8, -1, 0}, {1, 1, 1, 0}};
    for (const Case &c : cases) {
        Windows w(c.w, c.h, c.ox, c.oy);
        EXPECT_FALSE(w.ok) << c.w << "x" << c.h << " " << c.ox << "/" << c.oy;
        EXPECT_EQ(w.bw.windows, nullptr);
    }
}

TEST(BlendWindows, WindowOfEachPlace) {
    struct Case {
        int col, blocksX, row, blocksY, expected;
    };
    // With two or more blocks along both axes the index is 3 * row place + column place, where a
    // place is 0 for first, 1 for middle and 2 for last. Two blocks have no middle, so (1, 1) of a
    // 2x2 grid gives 8. One column gives 9 plus the row place, one row gives 12 plus the column
    // place, and a single block gives 15.
    const Case cases[] = {
        {0, 3, 0, 3, 0}, {1, 3, 0, 3, 1}, {2, 3, 0, 3, 2}, {0, 3, 1, 3, 3}, {1, 3, 1, 3, 4}, {2, 3, 1, 3, 5},
        {0, 3, 2, 3, 6}, {1, 3, 2, 3, 7}, {2, 3, 2, 3, 8}, {0, 2, 0, 2, 0}, {1, 2, 1, 2, 8},
        // One column or one row has no neighbour on either side.
        {0, 1, 0, 3, 9}, {0, 1, 1, 3, 10}, {0, 1, 2, 3, 11}, {0, 3, 0, 1, 12}, {1, 3, 0, 1, 13}, {2, 3, 0, 1, 14},
        {0, 1, 0, 1, 15},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blendWindowIndex(c.col, c.blocksX, c.row, c.blocksY), c.expected)
            << c.col << "/" << c.blocksX << " " << c.row << "/" << c.blocksY;
}

// Sum of the weights of every block covering each sample of the area a grid
// of blocks covers; every sum must be 2048 within rounding, including the
// frame edges and grids one block wide or high.
void expectFullCoverage(int w, int h, int ox, int oy, int blocksX, int blocksY) {
    Windows win(w, h, ox, oy);
    ASSERT_TRUE(win.ok);
    const int stepX = w - ox, stepY = h - oy;
    // Blocks advance by size minus overlap: three blocks 8 wide with overlap 4 cover 2 * 4 + 8 =
    // 16 samples.
    const int width = (blocksX - 1) * stepX + w, height = (blocksY - 1) * stepY + h;
    std::vector<int> sum(size_t(width) * height, 0);
    for (int by = 0; by < blocksY; by++)
        for (int bx = 0; bx < blocksX; bx++) {
            const int16_t *k = blendWindow(win.bw, bx, blocksX, by, blocksY);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    sum[size_t(by * stepY + y) * width + bx * stepX + x] += k[y * w + x];
        }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const int s = sum[size_t(y) * width + x];
            // A failed ASSERT leaves this helper but not its caller, so later sizes are still
            // checked.
            ASSERT_TRUE(s >= 2047 && s <= 2049) << "sum " << s << " at (" << x << ", " << y << ") of " << w << "x"
                                                << h << " overlap " << ox << "/" << oy << " grid " << blocksX << "x"
                                                << blocksY;
        }
}

TEST(BlendWindows, WeightsCoverEverySample) {
    for (int o = 0; o <= 64; o++) {
        // Twice the overlap is the smallest block which that overlap allows, so the ramps meet
        // with no flat part; overlap 64 gives 128. Overlap 0 needs a size of its own, as a block
        // of size 0 would be refused.
        const int n = o == 0 ? 8 : 2 * o;
        expectFullCoverage(n, 4, o, 0, 3, 3);
        expectFullCoverage(4, n, 0, o, 3, 3);
        expectFullCoverage(n, n, o, o, 3, 3);
        if (o >= 1 && 2 * o + 3 <= 128)
            expectFullCoverage(2 * o + 3, 4, o, 1, 3, 2); // a flat part between the ramps
    }
    // With one or two blocks along an axis there is no middle block. These grids check that the
    // first and last profiles fit together directly, and that an axis without neighbours keeps
    // full weight.
    const int grids[][2] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}};
    for (auto [bx, by] : grids) {
        expectFullCoverage(8, 8, 4, 4, bx, by);
        expectFullCoverage(16, 8, 4, 2, bx, by);
    }
}

// ---- overlap-add and conversion ----

std::vector<OverlapAddKernel> everyForm(uint32_t w, uint32_t h, uint32_t bits) {
    // Variants 0 and 1 are looked up in one map and variant 2 in the AVX2 map. Forms that a size
    // lacks are left out, and so is the AVX2 one on a processor without it, since callers run all
    // they get. A size with no form gives an empty list, and a loop over it checks nothing.
    std::vector<OverlapAddKernel> v;
    for (uint32_t variant = 0; variant <= 2; variant++) {
        const KernelMap<OverlapAddKernel> &m = variant == 2 ? g_overlapAddKernelMapAvx2 : g_overlapAddKernelMap;
        if (OverlapAddKernel k = m.find(kernelKey(w, h, bits, variant))) {
            if (variant == 2 && !__builtin_cpu_supports("avx2"))
                continue;
            v.push_back(k);
        }
    }
    return v;
}

TEST(OverlapAdd, PerSampleProducts) {
    struct Case {
        uint16_t s;
        int16_t w;
        uint32_t added;
    };
    // The amount added is sample * weight / 64, rounded down: 200 * 2047 = 409400 gives 6396, and
    // 1 * 63 gives 0. Full weight therefore adds 32 times the sample.
    const Case cases[] = {{255, 2048, 8160}, {1, 1024, 16}, {1, 63, 0}, {1, 64, 1}, {200, 2047, 6396}, {0, 2048, 0}};
    for (const Case &c : cases) {
        for (OverlapAddKernel k : everyForm(8, 2, 8)) {
            uint16_t acc[16];
            uint8_t src[16];
            int16_t win[16];
            for (int i = 0; i < 16; i++) {
                // Starting from 100 shows that the kernel adds to the accumulator and does not
                // overwrite it.
                acc[i] = 100;
                src[i] = uint8_t(c.s);
                win[i] = c.w;
            }
            // The accumulator and source pitches are in bytes and the window pitch is in entries,
            // which is why the 16-bit call below doubles the first two and keeps 8 for the last.
            k(reinterpret_cast<uint8_t *>(acc), 16, src, 8, win, 8);
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(acc[i], 100 + c.added) << c.s << " x " << c.w;
        }
        uint32_t acc16[16];
        uint16_t src16[16];
        int16_t win[16];
        for (int i = 0; i < 16; i++) {
            acc16[i] = 100;
            src16[i] = c.s;
            win[i] = c.w;
        }
        selectOverlapAddKernel(8, 2, 16, 1)(reinterpret_cast<uint8_t *>(acc16), 32,
                                            reinterpret_cast<uint8_t *>(src16), 16, win, 8);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(acc16[i], 100 + c.added);
    }
}

TEST(OverlapAdd, AccumulatorToSamples) {
    struct Case {
        int bits;
        uint32_t v;
        uint32_t expected;
    };
    // The result is (v + 16) / 32 rounded down, then limited to the largest sample: 47 gives 1, 48
    // gives 2, and 8176 would give 256 but is held at 255. For 65535, adding 16 in 16-bit
    // arithmetic would wrap to 15 and give 0.
    const Case cases[] = {
        {8, 0, 0},           {8, 15, 0},           {8, 16, 1},           {8, 47, 1},       {8, 48, 2},
        {8, 8160, 255},      {8, 8176, 255},       {8, 65535, 255},      {10, 32 * 1023, 1023},
        {10, 32 * 1024, 1023}, {10, 32 * 1000 + 15, 1000}, {10, 32 * 1000 + 16, 1001},
        {16, 32u * 65535, 65535}, {16, 32u * 65536 + 16, 65535}, {12, 32 * 4095 + 16, 4095},
    };
    for (const Case &c : cases) {
        const AccumulatorToPixelsKernel k = selectAccumulatorToPixelsKernel(c.bits);
        if (c.bits == 8) {
            const uint16_t acc[2] = {uint16_t(c.v), uint16_t(c.v)};
            uint8_t dst[2] = {7, 7};
            k(dst, 1, reinterpret_cast<const uint8_t *>(acc), 2, 1, 2, 8);
            EXPECT_EQ(dst[0], c.expected) << c.v;
            EXPECT_EQ(dst[1], c.expected) << c.v;
        } else {
            const uint32_t acc[1] = {c.v};
            uint16_t dst[1] = {7};
            k(reinterpret_cast<uint8_t *>(dst), 2, reinterpret_cast<const uint8_t *>(acc), 4, 1, 1, c.bits);
            EXPECT_EQ(dst[0], c.expected) << c.bits << " " << c.v;
        }
    }
    // Nothing written for an empty rectangle; bitsPerSample means nothing at 8 bits.
    const uint16_t acc[4] = {8160, 8160, 8160, 8160};
    uint8_t dst[4] = {1, 2, 3, 4};
    accumulatorToPixels8(dst, 2, reinterpret_cast<const uint8_t *>(acc), 4, 0, 2, 8);
    accumulatorToPixels8(dst, 2, reinterpret_cast<const uint8_t *>(acc), 4, 2, 0, 8);
    accumulatorToPixels8(dst, 2, reinterpret_cast<const uint8_t *>(acc), 4, -1, 2, 8);
    // Packs the four bytes into one number, so one comparison shows that they still hold 1, 2, 3
    // and 4.
    EXPECT_EQ(dst[0] + dst[1] * 10 + dst[2] * 100 + dst[3] * 1000, 4321);
    accumulatorToPixels8(dst, 2, reinterpret_cast<const uint8_t *>(acc), 4, 2, 2, 3);
    EXPECT_EQ(dst[3], 255);
}

// A plane of one value rebuilt from overlapping blocks with each form. Where
// the weights add up to 2047 the sum falls short by 1/2048 of the value, which
// the rounding hides for 8-bit samples but not for wide ones.
template <typename Sample>
void rebuildFlatPlane(int bw, int bh, int ox, int oy, int blocksX, int blocksY, Sample value, int bits,
                      OverlapAddKernel k) {
    using Entry = std::conditional_t<sizeof(Sample) == 1, uint16_t, uint32_t>;
    Windows win(bw, bh, ox, oy);
    ASSERT_TRUE(win.ok);
    const int width = (blocksX - 1) * (bw - ox) + bw, height = (blocksY - 1) * (bh - oy) + bh;
    const int accEntries = (width + 15) / 16 * 16;
    std::vector<Entry> acc(size_t(accEntries) * height, 0);
    std::vector<Sample> block(size_t(bw) * bh, value);
    for (int by = 0; by < blocksY; by++)
        for (int bx = 0; bx < blocksX; bx++)
            k(reinterpret_cast<uint8_t *>(acc.data() + size_t(by * (bh - oy)) * accEntries + bx * (bw - ox)),
              accEntries * sizeof(Entry), reinterpret_cast<const uint8_t *>(block.data()), bw * sizeof(Sample),
              blendWindow(win.bw, bx, blocksX, by, blocksY), bw);
    if constexpr (sizeof(Sample) == 1) {
        // Weights add up to at most 2049, and 255 * 2049 / 64 stays below 8164. That is under
        // 8176, where rounding would reach 256, so the plane comes back without help from the
        // clamp.
        for (Entry e : acc)
            ASSERT_LE(e, 8164u);
    }
    std::vector<Sample> out(size_t(width) * height, 0);
    selectAccumulatorToPixelsKernel(bits)(reinterpret_cast<uint8_t *>(out.data()), width * sizeof(Sample),
                                          reinterpret_cast<const uint8_t *>(acc.data()), accEntries * sizeof(Entry),
                                          width, height, bits);
    // Samples of 8 bits must come back exact: 255 * 2047 / 64 is 8156, and even after four
    // roundings down the sum plus 16 still divides to 255. Wide samples may be off by 1 at 1023
    // and by 32 at 65535.
    const int tolerance = sizeof(Sample) == 1 ? 0 : int(value) / 2048 + 1;
    for (int i = 0; i < width * height; i++)
        ASSERT_LE(std::abs(int(out[i]) - int(value)), tolerance) << "sample " << i << " block " << bw << "x" << bh << " grid " << blocksX << "x"
                                 << blocksY;
}

TEST(OverlapAdd, FlatPlaneComesBackWhole) {
    struct Case {
        int bw, bh, ox, oy, blocksX, blocksY;
    };
    const Case cases[] = {
        {8, 8, 4, 4, 4, 3}, {16, 16, 8, 8, 3, 3}, {16, 8, 4, 2, 3, 4}, {8, 8, 2, 2, 5, 5},
        {4, 4, 2, 2, 6, 6}, {32, 16, 16, 8, 2, 2}, {8, 8, 4, 4, 1, 3}, {8, 8, 4, 4, 3, 1}, {16, 16, 8, 8, 1, 1},
    };
    for (const Case &c : cases) {
        for (OverlapAddKernel k : everyForm(c.bw, c.bh, 8))
            rebuildFlatPlane<uint8_t>(c.bw, c.bh, c.ox, c.oy, c.blocksX, c.blocksY, 255, 8, k);
        // The 10-bit plane goes through the selector with opt 1 and the 16-bit plane below with
        // opt 0, so both choices are run.
        rebuildFlatPlane<uint16_t>(c.bw, c.bh, c.ox, c.oy, c.blocksX, c.blocksY, 1023, 10,
                                   selectOverlapAddKernel(c.bw, c.bh, 16, 1));
        rebuildFlatPlane<uint16_t>(c.bw, c.bh, c.ox, c.oy, c.blocksX, c.blocksY, 65535, 16,
                                   selectOverlapAddKernel(c.bw, c.bh, 16, 0));
    }
}

void rebuildExact(uint16_t s, int bits) {
    uint32_t acc[16 * 8] = {};
    uint16_t src[16 * 8], out[16 * 8];
    int16_t win[16 * 8];
    for (int i = 0; i < 16 * 8; i++) {
        src[i] = s;
        win[i] = 2048;
    }
    selectOverlapAddKernel(16, 8, 16, 1)(reinterpret_cast<uint8_t *>(acc), 64, reinterpret_cast<uint8_t *>(src), 32,
                                         win, 16);
    accumulatorToPixels16(reinterpret_cast<uint8_t *>(out), 32, reinterpret_cast<uint8_t *>(acc), 64, 16, 8, bits);
    for (int i = 0; i < 16 * 8; i++) {
        // Weight 2048 adds exactly 32 * s, a multiple of 32, so converting back loses nothing. A
        // sample of 65535 gives 2097120, which needs the 32-bit accumulator.
        ASSERT_EQ(acc[i], 32u * s);
        ASSERT_EQ(out[i], s) << bits;
    }
}

TEST(OverlapAdd, SingleBlockAtFullWeightComesBackExactly) {
    const uint8_t values8[] = {0, 1, 17, 128, 254, 255};
    for (uint8_t s : values8)
        for (OverlapAddKernel k : everyForm(16, 8, 8))
            rebuildFlatPlane<uint8_t>(16, 8, 0, 0, 1, 1, s, 8, k);
    // Full weight everywhere: exact at every depth.
    struct Case {
        uint16_t s;
        int bits;
    };
    const Case values16[] = {{0, 10}, {1, 10}, {511, 10}, {1023, 10}, {65535, 16}, {4095, 12}};
    for (const Case &c : values16)
        rebuildExact(c.s, c.bits);
}

} // namespace
