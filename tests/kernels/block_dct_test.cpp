// Block DCT: the set-up, the conversion of coefficients to samples on known
// coefficients, whole transforms of known blocks against a direct evaluation
// of the DCT-II, and plans made and destroyed on many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "kernels/block_dct.h"
#include "test_blocks.h"

namespace {

using namespace qn;
using qn::test::TestBlock;

// Ties a transform to a scope. Deinit runs even when a fatal assertion leaves the test early or
// init failed, so blockDctDeinit has to accept what a failed init leaves behind. dct is declared
// before ok because init fills it while ok is being initialised.
struct DctHolder {
    BlockDct dct;
    bool ok;
    DctHolder(int w, int h, int bits, int opt) : ok(blockDctInit(&dct, w, h, bits, opt)) {}
    ~DctHolder() { blockDctDeinit(&dct); }
};

// The pitch is in bytes at either depth, while x counts samples. Wider samples are put together
// low byte first, so the bytes 0x00 0x80 read as 32768.
uint32_t sampleAt(const uint8_t *p, intptr_t pitch, int x, int y, int bits) {
    const uint8_t *q = p + y * pitch;
    return bits == 8 ? q[x] : uint32_t(q[2 * x] | q[2 * x + 1] << 8);
}

TEST(BlockDct, InitSetsShiftsAndConversion) {
    // acShift is the base-2 logarithm of the area, rounded up: 8x4 is 32 samples and gives 5,
    // while 12x4 is 48, taken up to 64, and gives 6.
    const struct {
        int w, h, bits, opt, acShift;
        DctToSamples toSamples;
    } cases[] = {
        {4, 4, 8, 0, 4, dctToSamples8},          {8, 4, 8, 1, 5, dctToSamples8Sse2},
        {16, 2, 10, 0, 5, dctToSamples16},       {8, 8, 16, 1, 6, dctToSamples16Sse2},
        {16, 8, 9, 1, 7, dctToSamples16Sse2},    {16, 16, 8, 0, 8, dctToSamples8},
        {32, 16, 12, 0, 9, dctToSamples16},      {32, 32, 8, 1, 10, dctToSamples8Sse2},
        {64, 32, 8, 0, 11, dctToSamples8},       {64, 64, 14, 1, 12, dctToSamples16Sse2},
        {128, 64, 8, 1, 13, dctToSamples8Sse2},  {128, 128, 16, 0, 14, dctToSamples16},
        {12, 4, 8, 0, 6, dctToSamples8}, // a non-power-of-two area rounds up
    };
    for (const auto &c : cases) {
        DctHolder d(c.w, c.h, c.bits, c.opt);
        ASSERT_TRUE(d.ok) << c.w << "x" << c.h;
        EXPECT_EQ(d.dct.sizeX, c.w);
        EXPECT_EQ(d.dct.sizeY, c.h);
        EXPECT_EQ(d.dct.bitsPerSample, c.bits);
        EXPECT_EQ(d.dct.acShift, c.acShift) << c.w << "x" << c.h;
        EXPECT_EQ(d.dct.dcShift, c.acShift + 2);
        EXPECT_EQ(d.dct.toSamples, c.toSamples) << c.w << "x" << c.h;
        // The load goes with the conversion: same width, same opt.
        const DctLoad load = c.bits == 8 ? (c.opt ? dctLoad8Sse2 : dctLoad8) : (c.opt ? dctLoad16Sse2 : dctLoad16);
        EXPECT_EQ(d.dct.load, load) << c.w << "x" << c.h;
        EXPECT_NE(d.dct.input, nullptr);
        EXPECT_NE(d.dct.output, nullptr);
        EXPECT_NE(d.dct.plan, nullptr);
    }
}

TEST(BlockDct, UnusableSizesFailWithNothingAllocated) {
    // Each entry spoils one value: a zero or negative side, a width of 6, a side of 256, or a
    // depth one step outside 8 to 16.
    const struct {
        int w, h, bits;
    } cases[] = {{0, 4, 8}, {4, 0, 8}, {6, 4, 8}, {256, 4, 8}, {4, 256, 8}, {8, 8, 7}, {8, 8, 17}, {-4, 4, 8}};
    for (const auto &c : cases) {
        DctHolder d(c.w, c.h, c.bits, 1);
        EXPECT_FALSE(d.ok) << c.w << "x" << c.h << " " << c.bits;
        EXPECT_EQ(d.dct.input, nullptr);
        EXPECT_EQ(d.dct.output, nullptr);
        EXPECT_EQ(d.dct.plan, nullptr);
    }
}

struct ConversionCase {
    const char *name;
    int w, h, bits;
    // Row-major position: in an 8-wide block, 9 is column 1 of row 1, which is why those cases
    // look at sample 1, 1.
    int index;          // coefficient set (0 for the DC one)
    float value;        // its value; every other coefficient is 0
    int x, y;           // sample looked at
    uint32_t want;
};

// Known coefficients through each conversion function.
TEST(DctToSamples, KnownCoefficients) {
    // The wanted values fit this arithmetic: the DC is halved, rounded to nearest with ties to
    // even, shifted right by dcShift, added to the middle value and clamped. For 4x4, 1000 gives
    // 500 >> 6 = 7, so 135; -129 gives -64.5, rounded to -64, then -1, so 127; -129.4 gives -65,
    // then -2, so 126. An AC is scaled by about 0.707 and uses acShift: for 8x8, 1000 gives 707 >>
    // 6 = 11, so 139, and -707 >> 6 = -12, so 116.
    const ConversionCase cases[] = {
        {"all zero: mid", 8, 8, 8, 0, 0.0f, 3, 5, 128},
        {"all zero: mid at 10 bits", 8, 8, 10, 0, 0.0f, 0, 0, 512},
        {"all zero: mid at 16 bits", 8, 8, 16, 0, 0.0f, 7, 7, 32768},
        {"DC of a block of 255s", 8, 8, 8, 0, 65280.0f, 0, 0, 255},
        {"DC of a block of 255s leaves the rest", 8, 8, 8, 0, 65280.0f, 1, 0, 128},
        {"the DC step replaces the first pass", 4, 4, 8, 0, 1000.0f, 0, 0, 135},
        {"AC shift rounds down", 8, 8, 8, 1, 1000.0f, 1, 0, 139},
        {"negative AC shift rounds toward minus infinity", 8, 8, 8, 1, -1000.0f, 1, 0, 116},
        {"clamped above", 8, 8, 8, 9, 20000.0f, 1, 1, 255},
        {"clamped below", 8, 8, 8, 9, -20000.0f, 1, 1, 0},
        {"clamped above at 10 bits", 8, 8, 10, 9, 100000.0f, 1, 1, 1023},
        {"clamped below at 10 bits", 8, 8, 10, 9, -100000.0f, 1, 1, 0},
        {"clamped at 16 bits", 8, 8, 16, 9, 1e9f, 1, 1, 65535},
        {"DC tie rounds to even", 4, 4, 8, 0, -129.0f, 0, 0, 127},
        {"DC rounds to nearest", 4, 4, 8, 0, -129.4f, 0, 0, 126},
        {"a bright 16-bit 128x128 DC", 128, 128, 16, 0, 4294901760.0f, 0, 0, 65535},
    };
    for (const ConversionCase &c : cases) {
        for (int opt = 0; opt < 2; opt++) {
            // The conversions run here without a plan, so sizes, depth and shifts are filled in by
            // hand and there is nothing to deinit.
            BlockDct d;
            d.sizeX = c.w;
            d.sizeY = c.h;
            d.bitsPerSample = c.bits;
            // Adds one per doubling needed to reach the area: 4x4 passes through 1, 2, 4 and 8, so
            // 4. A fresh BlockDct must start with acShift at 0 for this to hold.
            for (int p = 1; p < c.w * c.h; p *= 2)
                d.acShift++;
            d.dcShift = d.acShift + 2;
            std::vector<float> coefficients(size_t(c.w) * c.h, 0.0f);
            coefficients[size_t(c.index)] = c.value;
            const int bytes = c.bits == 8 ? 1 : 2;
            TestBlock dst(c.w, c.h, bytes);
            DctToSamples f = c.bits == 8 ? (opt ? dctToSamples8Sse2 : dctToSamples8)
                                         : (opt ? dctToSamples16Sse2 : dctToSamples16);
            f(&d, dst.data, int32_t(dst.pitch), coefficients.data());
            EXPECT_EQ(sampleAt(dst.data, dst.pitch, c.x, c.y, c.bits), c.want) << c.name << (opt ? " (sse2)" : "");
        }
    }
}

TEST(DctToSamples, LeavesTheBytesBetweenRowsAlone) {
    for (DctToSamples f : {dctToSamples8, dctToSamples8Sse2, dctToSamples16, dctToSamples16Sse2}) {
        const bool wide = f == dctToSamples16 || f == dctToSamples16Sse2;
        BlockDct d;
        d.sizeX = 8;
        d.sizeY = 4;
        d.bitsPerSample = wide ? 10 : 8;
        d.acShift = 5;
        d.dcShift = 7;
        std::vector<float> coefficients(32, 0.0f);
        const int bytes = wide ? 2 : 1;
        // Six spare bytes follow each row, the last one included, and are preset to 0xEE so that a
        // store running past the eighth sample shows up.
        const intptr_t pitch = 8 * bytes + 6;
        std::vector<uint8_t> dst(size_t(pitch) * 4, 0xEE);
        f(&d, dst.data(), int32_t(pitch), coefficients.data());
        for (int y = 0; y < 4; y++)
            for (intptr_t i = 8 * bytes; i < pitch; i++)
                EXPECT_EQ(dst[size_t(y * pitch + i)], 0xEE) << "row " << y << " byte " << i;
        // The last sample of the last row must hold the middle value, so a conversion that wrote
        // nothing would not pass.
        EXPECT_EQ(sampleAt(dst.data(), pitch, 7, 3, d.bitsPerSample), wide ? 512u : 128u);
    }
}

struct BlockCase {
    const char *name;
    int w, h, bits;
    uint32_t (*sample)(int x, int y);
    int x, y;
    uint32_t want;
};

// Whole transforms of blocks whose converted samples are known.
TEST(BlockDct, TransformsKnownBlocks) {
    // The unnormalised DC is four times the sum of the samples. Constant 100 in 8x8 gives 25600,
    // halved to 12800 and shifted by 8 to 50, so 178. The checkerboard has 32 samples of 255:
    // 32640, then 16320, then 63, so 191. The bright 128x128 block reaches 4294901760, which fits
    // a signed 32-bit integer only after the halving; 2147450880 >> 16 is 32767, so 65535.
    const BlockCase cases[] = {
        {"constant 100: DC", 8, 8, 8, [](int, int) { return 100u; }, 0, 0, 178},
        {"constant 100: AC", 8, 8, 8, [](int, int) { return 100u; }, 5, 2, 128},
        {"all zero", 16, 16, 8, [](int, int) { return 0u; }, 9, 9, 128},
        {"all zero at 10 bits", 16, 8, 10, [](int, int) { return 0u; }, 3, 3, 512},
        {"all zero at 16 bits", 4, 4, 16, [](int, int) { return 0u; }, 0, 0, 32768},
        {"checkerboard: DC", 8, 8, 8, [](int x, int y) { return (x + y) % 2 ? 255u : 0u; }, 0, 0, 191},
        {"checkerboard: clamped below", 8, 8, 8, [](int x, int y) { return (x + y) % 2 ? 255u : 0u; }, 7, 7, 0},
        {"left half bright: clamped above", 8, 8, 8, [](int x, int) { return x < 4 ? 255u : 0u; }, 1, 0, 255},
        {"bright 16-bit 128x128", 128, 128, 16, [](int, int) { return 65535u; }, 0, 0, 65535},
        {"bright 16-bit 128x128: AC", 128, 128, 16, [](int, int) { return 65535u; }, 77, 3, 32768},
    };
    for (const BlockCase &c : cases) {
        for (int opt = 0; opt < 2; opt++) {
            DctHolder d(c.w, c.h, c.bits, opt);
            ASSERT_TRUE(d.ok);
            const int bytes = c.bits == 8 ? 1 : 2;
            TestBlock src(c.w, c.h, bytes, intptr_t(c.w) * bytes + 10, 1), dst(c.w, c.h, bytes);
            src.fill(c.w, c.h, c.sample);
            transformBlock(&d.dct, src.data, int32_t(src.pitch), dst.data, int32_t(dst.pitch));
            EXPECT_EQ(sampleAt(dst.data, dst.pitch, c.x, c.y, c.bits), c.want) << c.name << (opt ? " (sse2)" : "");
        }
    }
}

// The coefficients are the unnormalised DCT-II in both dimensions, and the
// portable and SSE2 conversions write the same samples for them.
TEST(BlockDct, CoefficientsMatchTheDefinitionAndBothConversionsAgree) {
    const struct {
        int w, h, bits;
    } sizes[] = {{4, 4, 8}, {8, 4, 8}, {16, 2, 8}, {16, 16, 8}, {32, 16, 10}, {8, 8, 16}, {64, 32, 12}};
    // The fixed seed brings up the same blocks on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (const auto &s : sizes) {
        const int bytes = s.bits == 8 ? 1 : 2;
        const uint32_t max = (1u << s.bits) - 1;
        TestBlock src(s.w, s.h, bytes);
        src.fill(s.w, s.h, [&](int, int) { return rng() % (max + 1); });
        DctHolder plain(s.w, s.h, s.bits, 0), vector(s.w, s.h, s.bits, 1);
        ASSERT_TRUE(plain.ok && vector.ok);
        TestBlock a(s.w, s.h, bytes), b(s.w, s.h, bytes);
        transformBlock(&plain.dct, src.data, int32_t(src.pitch), a.data, int32_t(a.pitch));
        transformBlock(&vector.dct, src.data, int32_t(src.pitch), b.data, int32_t(b.pitch));
        EXPECT_EQ(0, std::memcmp(a.data, b.data, size_t(s.w) * s.h * bytes)) << s.w << "x" << s.h;

        // No cosine exceeds 1 in size, so four times the sample sum bounds each coefficient. The
        // tolerance is a hundred-thousandth of that bound, plus 0.001 to keep it above zero: a sum
        // of 2000 allows 0.081.
        double scale = 0;
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++)
                scale += sampleAt(src.data, src.pitch, x, y, s.bits);
        for (int v = 0; v < s.h; v++)
            for (int u = 0; u < s.w; u++) {
                // Direct double-precision sum for column frequency u and row frequency v. The
                // factor of 4 applied afterwards is 2 per dimension; at u = v = 0 both cosines are
                // 1, which leaves four times the sum.
                double c = 0;
                for (int y = 0; y < s.h; y++)
                    for (int x = 0; x < s.w; x++)
                        c += sampleAt(src.data, src.pitch, x, y, s.bits) *
                             std::cos(M_PI * (2 * x + 1) * u / (2.0 * s.w)) *
                             std::cos(M_PI * (2 * y + 1) * v / (2.0 * s.h));
                c *= 4;
                // The output is row-major with v as the row, and it must still hold the
                // coefficients after transformBlock has converted them.
                EXPECT_NEAR(plain.dct.output[v * s.w + u], c, 4 * scale * 1e-5 + 1e-3) << u << ", " << v;
            }
    }
}

TEST(BlockDct, PlansAreMadeAndDestroyedSafelyOnManyThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed; the counts are checked on the
    // main thread after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; i++) {
                // Cycles through sides from 4 to 64, with depths from 8 to 16 below. Adding t
                // gives neighbouring threads different heights at the same step: t = 3 and i = 4
                // make a 64x16 block at 12 bits.
                const int w = 4 << (i % 5), h = 4 << ((i + t) % 5);
                DctHolder d(w, h, 8 + (i % 9), i % 2);
                if (!d.ok) {
                    failures[size_t(t)]++;
                    continue;
                }
                TestBlock src(w, h, 2), dst(w, h, 2);
                transformBlock(&d.dct, src.data, int32_t(src.pitch), dst.data, int32_t(dst.pitch));
                // A source of zeros gives the middle value at the DC position, 128 at 8 bits and
                // 32768 at 16. The source is not filled here, so the check relies on a new
                // TestBlock holding zeros.
                if (sampleAt(dst.data, dst.pitch, 0, 0, d.dct.bitsPerSample) != (1u << (d.dct.bitsPerSample - 1)))
                    failures[size_t(t)]++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

} // namespace
