// Level reduction kernels and the walk over a pyramid.
#include "CPU/cpu.h"
#include "model.h"
#include "super/super_reduce.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace qn;

// The vector forms this processor runs, after the portable one (0).
int formCount() { return (detectCpuFeatures() & CPU_FEATURE_AVX2) ? 3 : 2; }

// A source plane (2W x 2H picture with padding around it) and a destination
// rows of 2W + slack, both filled with recognisable values.
struct ReduceFixture {
    // Uneven paddings, so exchanging the horizontal and vertical one would change which samples
    // are read.
    int width, height, bytes, hpad = 3, vpad = 2;
    int srcPitch, dstPitch;
    std::vector<uint8_t> src, dst;
    model::Image padded; // the source as the model sees it

    ReduceFixture(int w, int h, int bytesPerSample, uint32_t seed, int maxValue)
        : width(w), height(h), bytes(bytesPerSample) {
        const int pw = 2 * w + 2 * hpad, ph = 2 * h + 2 * vpad;
        // Pitches are in bytes; the five extra samples per row stay 0 and are not part of the
        // model's image.
        srcPitch = pw * bytes + 5 * bytes;
        // A destination row has three zones: columns 0 to W - 1 for the output, W to 2W - 1 for
        // leftovers of the vertical pass, and seven samples that must keep the 0xA5 fill.
        dstPitch = (2 * w + 7) * bytes;
        src.assign(size_t(srcPitch) * ph, 0);
        dst.assign(size_t(dstPitch) * h + 64, 0xA5);
        padded = model::Image(pw, ph);
        std::mt19937 rng(seed);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                // A maxValue of 0 makes the whole source 0, which the tests that write their own
                // samples rely on. The fixed seed makes runs repeatable.
                const int v = int(rng() % uint32_t(maxValue + 1));
                padded.at(x, y) = v;
                put(src.data(), srcPitch, x, y, v);
            }
    }
    void put(uint8_t *base, int pitch, int x, int y, int v) const {
        if (bytes == 1)
            base[size_t(y) * pitch + x] = uint8_t(v);
        else
            reinterpret_cast<uint16_t *>(base + size_t(y) * pitch)[x] = uint16_t(v);
    }
    int get(const uint8_t *base, int pitch, int x, int y) const {
        return bytes == 1 ? base[size_t(y) * pitch + x] : reinterpret_cast<const uint16_t *>(base + size_t(y) * pitch)[x];
    }
    void run(int rfilter, int form) {
        // The kernel receives a pointer to the first picture sample, not to the buffer's start:
        // vpad rows down and hpad samples across, counted in bytes.
        reducePlaneKernel(rfilter, bytes)(dst.data(), src.data() + size_t(vpad) * srcPitch + hpad * bytes, dstPitch,
                                          srcPitch, width, height, form);
    }
    int out(int x, int y) const { return get(dst.data(), dstPitch, x, y); }
};

TEST(SuperReduce, EveryMemberMatchesTheModel) {
    // Output sizes, so the source is twice as large each way. A size of 1 has only the
    // first-position rule, 2 has only edge positions, and 3 is the smallest with an inner one.
    const int sizes[][2] = {{1, 1}, {2, 2}, {3, 3}, {2, 5}, {5, 2}, {7, 4}, {12, 9}, {19, 6}, {40, 11}};
    for (int bytes = 1; bytes <= 2; bytes++)
        for (int rfilter = 0; rfilter <= 4; rfilter++)
            for (const auto &sz : sizes)
                for (int form = 0; form < formCount(); form++) {
                    SCOPED_TRACE(testing::Message() << "bytes " << bytes << " rfilter " << rfilter << " " << sz[0]
                                                    << "x" << sz[1] << " form " << form);
                    const int maxValue = bytes == 1 ? 255 : 65535;
                    // The seed depends on filter and width but not on the form, so the forms of
                    // one case must reproduce the same result from the same samples.
                    ReduceFixture f(sz[0], sz[1], bytes, 7u + uint32_t(rfilter * 31 + sz[0]), maxValue);
                    f.run(rfilter, form);
                    const model::Image want = model::reduce(rfilter, f.padded, f.hpad, f.vpad, sz[0], sz[1]);
                    for (int y = 0; y < sz[1]; y++)
                        for (int x = 0; x < sz[0]; x++)
                            ASSERT_EQ(f.out(x, y), want.at(x, y)) << "x " << x << " y " << y;
                }
}

// Source and destination blocks that end at their last sample: any read or
// write past them is caught by the address sanitizer builds.
TEST(SuperReduce, StaysInsideTightBlocks) {
    for (int bytes = 1; bytes <= 2; bytes++)
        for (int rfilter = 0; rfilter <= 4; rfilter++)
            for (int w : {1, 2, 3, 8, 9, 17, 33})
                for (int h : {1, 2, 3, 5})
                    for (int form = 0; form < formCount(); form++) {
                        const int srcPitch = (2 * w + 3) * bytes, dstPitch = (2 * w + 1) * bytes;
                        // The last row stops after its 2W samples, without the slack that the
                        // pitch gives the other rows. There is no padding around the picture
                        // either, so the kernel must manage with 2W x 2H samples.
                        std::vector<uint8_t> src(size_t(srcPitch) * (2 * h - 1) + size_t(2 * w) * bytes, 200);
                        // The last destination row still needs 2W samples, not W, because the
                        // vertical pass keeps its intermediate values there.
                        std::vector<uint8_t> dst(size_t(dstPitch) * (h - 1) + size_t(2 * w) * bytes, 0);
                        reducePlaneKernel(rfilter, bytes)(dst.data(), src.data(), dstPitch, srcPitch, w, h, form);
                        // Two-byte samples are made of two bytes of 200, and a constant plane
                        // keeps its value, so the first byte is 200 for both sample sizes.
                        ASSERT_EQ(dst[0], 200) << "rfilter " << rfilter << " " << w << "x" << h;
                    }
}

TEST(SuperReduce, ConstantPlanesStayConstant) {
    // The largest value tests the width of the sums: with weights adding to 64, 65535 reaches
    // 4194272 including rounding, far more than 16 bits hold.
    for (int bytes = 1; bytes <= 2; bytes++)
        for (int value : {0, 1, 128, bytes == 1 ? 255 : 65535})
            for (int rfilter = 0; rfilter <= 4; rfilter++) {
                ReduceFixture f(21, 7, bytes, 1, 0);
                // Fills the padding too, so a kernel that reads beyond the picture still sees the
                // constant. Of f.padded only the size is used.
                for (int y = 0; y < f.padded.h; y++)
                    for (int x = 0; x < f.padded.w; x++)
                        f.put(f.src.data(), f.srcPitch, x, y, value);
                // Runs only the highest form this processor offers.
                f.run(rfilter, formCount() - 1);
                for (int y = 0; y < 7; y++)
                    for (int x = 0; x < 21; x++)
                        ASSERT_EQ(f.out(x, y), value) << "rfilter " << rfilter << " bytes " << bytes;
            }
}

TEST(SuperReduce, RowWeightsAtTheEdges) {
    // One column of distinct powers: each output shows which rows it weighed.
    struct Case {
        int rfilter, height;
        std::vector<std::vector<int>> weights; // per output row: weight of source rows 0 .. 2H-1
        int divisor;
    };
    // Weights in a row add up to the divisor, and the edge rows are pair averages written over it:
    // 32 and 32 of 64 is one half each. Filter 1 uses its regular weights in the last row, while
    // the others switch to the pair.
    const Case cases[] = {
        {1, 3, {{2, 2, 0, 0, 0, 0}, {0, 1, 2, 1, 0, 0}, {0, 0, 0, 1, 2, 1}}, 4},
        {2, 3, {{4, 4, 0, 0, 0, 0}, {0, 1, 3, 3, 1, 0}, {0, 0, 0, 0, 4, 4}}, 8},
        {3, 2, {{32, 32, 0, 0}, {0, 0, 32, 32}}, 64},
        {3, 3, {{32, 32, 0, 0, 0, 0}, {1, 9, 22, 22, 9, 1}, {0, 0, 0, 0, 32, 32}}, 64},
        {4, 3, {{16, 16, 0, 0, 0, 0}, {1, 5, 10, 10, 5, 1}, {0, 0, 0, 0, 16, 16}}, 32},
    };
    for (const auto &c : cases) {
        for (int row = 0; row < 2 * c.height; row++) {
            // A single 6400 in source row `row` gives 1000 * weight / divisor, rounded.
            ReduceFixture f(2, c.height, 2, 1, 0);
            for (int y = 0; y < f.padded.h; y++)
                for (int x = 0; x < f.padded.w; x++)
                    f.put(f.src.data(), f.srcPitch, x, y, y == f.vpad + row ? 6400 : 0);
            f.run(c.rfilter, 0);
            // 6400 is a multiple of all the divisors, so results are exact: weight 9 of 64 gives
            // 900, and a source row that is not weighed gives 0.
            for (int y = 0; y < c.height; y++)
                EXPECT_EQ(f.out(0, y), (6400 * c.weights[y][row] + c.divisor / 2) / c.divisor)
                    << "rfilter " << c.rfilter << " H " << c.height << " out row " << y << " source row " << row;
        }
    }
}

TEST(SuperReduce, IntermediateValuesStayRightOfTheOutput) {
    for (int rfilter = 0; rfilter <= 4; rfilter++) {
        ReduceFixture f(9, 4, 1, 3, 255);
        f.run(rfilter, 0);
        for (int y = 0; y < 4; y++) {
            // The horizontal pass overwrites only the first 9 columns, so columns 9 to 17 must
            // still hold what the vertical pass put there.
            for (int i = 9; i < 18; i++) {
                // Filter 0 works in one step and has no intermediate values, so its output row
                // ends at column 8.
                if (rfilter == 0) {
                    EXPECT_EQ(f.out(i, y), 0xA5) << "rfilter 0 wrote column " << i;
                } else {
                    // The vertical pass of column i: a picture of two copies of that
                    // column reduces horizontally to itself.
                    model::Image wide(2 + 2 * f.hpad, f.padded.h);
                    // Repeats the source column across the full width, padding included, so the
                    // model's horizontal step has nothing to change.
                    for (int r = 0; r < wide.h; r++)
                        for (int c = 0; c < wide.w; c++)
                            wide.at(c, r) = f.padded.at(f.hpad + i, r);
                    // Two equal columns reduce horizontally to themselves.
                    const model::Image t = model::reduce(rfilter, wide, f.hpad, f.vpad, 1, 4);
                    EXPECT_EQ(f.out(i, y), t.at(0, y)) << "rfilter " << rfilter << " column " << i << " row " << y;
                }
            }
            // The pitch is 2 * 9 + 7 = 25 samples, which leaves columns 18 to 24 as a guard zone.
            for (int i = 18; i < 25; i++)
                EXPECT_EQ(f.out(i, y), 0xA5) << "column " << i << " is past the 2W values";
        }
    }
}

// A pyramid over one buffer with two planes, for the level walk.
TEST(SuperReduce, AllLevelsReduceSelectedPlanesAndPadEveryLevel) {
    const int w = 16, h = 12, pad = 4, levels = 3;
    SuperFramePyramid pyr;
    superFramePyramidInit(&pyr, levels, w, h, 1, pad, pad, kModeAll, 1, 1, 1, 8);
    const int pitch = w + 2 * pad;
    // Heights 12, 6 and 3 with 4 rows of padding above and below give 20 + 14 + 11 = 45 rows.
    const int rows = int(superFrameRows(h, levels, 1, pad, 1));
    std::vector<uint8_t> planes[3];
    uint8_t *starts[3];
    const int strides[3] = {pitch, pitch, pitch};
    for (int p = 0; p < 3; p++) {
        planes[p].assign(size_t(pitch) * rows, 0);
        starts[p] = planes[p].data();
    }
    // Pointers have to be set before the samples are written below, since that loop goes through
    // subPlanes and paddingOffset.
    updatePyramid(&pyr, starts, strides);
    for (int p = 0; p < 3; p++) {
        SuperPlane *l0 = pyr.frames[0]->planes[p].get();
        // Only the picture of level 0 is written and its border stays 0, so the walk must pad it
        // before reducing. The largest value is 10 + 15 + 33 + 100 = 158, which fits a byte.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                l0->subPlanes[0][l0->paddingOffset + y * pitch + x] = uint8_t(10 + x + 3 * y + 50 * p);
        l0->samplesReady = 1;
    }
    reduceAllLevels(&pyr, kPlaneY | kPlaneV, 2);
    for (int p = 0; p < 3; p++) {
        const bool selected = p != 1;
        // Level 0 is padded only for the selected planes, whereas the coarser levels below are
        // padded for all three, even where no reduction ran.
        EXPECT_EQ(pyr.frames[0]->planes[p]->bordersPadded, selected ? 1 : 0) << "plane " << p;
        for (int i = 1; i < levels; i++) {
            const SuperPlane *pl = pyr.frames[i]->planes[p].get();
            EXPECT_EQ(pl->samplesReady, selected ? 1 : 0) << "plane " << p << " level " << i;
            EXPECT_EQ(pl->bordersPadded, 1) << "plane " << p << " level " << i;
        }
    }
    // The U plane's coarser levels stay all 0: it was not selected, and padding zeros gives zeros.
    const SuperPlane *u1 = pyr.frames[1]->planes[1].get();
    for (int i = 0; i < u1->paddedHeight * pitch; i++)
        ASSERT_EQ(u1->subPlanes[0][i], 0);
    // The luma levels equal the model's.
    model::Image pic(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic.at(x, y) = 10 + x + 3 * y;
    model::Image padded = model::pad(pic, pad, pad);
    for (int i = 1; i < levels; i++) {
        // Follows the same chain as the walk, reducing the padded level above and padding the
        // result. Shifting is enough for the sizes, since 16 x 12 halves evenly to 8 x 6 and 4 x
        // 3.
        padded = model::pad(model::reduce(2, padded, pad, pad, w >> i, h >> i), pad, pad);
        const SuperPlane *pl = pyr.frames[i]->planes[0].get();
        for (int y = 0; y < padded.h; y++)
            for (int x = 0; x < padded.w; x++)
                ASSERT_EQ(pl->subPlanes[0][y * pitch + x], padded.at(x, y)) << "level " << i;
    }
    // A second walk changes nothing.
    const std::vector<uint8_t> before = planes[0];
    // Luma levels are already marked ready and padded, so even a walk with the wider mask must
    // leave their bytes as they are. The other planes are not compared.
    reduceAllLevels(&pyr, kModeAll, 2);
    EXPECT_EQ(planes[0], before);
    superFramePyramidDeinit(&pyr);
}

TEST(SuperReduce, OneLevelPyramidIsLeftAlone) {
    SuperFramePyramid pyr;
    superFramePyramidInit(&pyr, 1, 8, 8, 1, 2, 2, kModeLumaOnly, 0, 1, 1, 8);
    // An 8 x 8 picture with padding 2 on each side fills the 12 x 12 buffer exactly.
    std::vector<uint8_t> buf(12 * 12, 7);
    uint8_t *starts[3] = {buf.data(), nullptr, nullptr};
    const int strides[3] = {12, 0, 0};
    updatePyramid(&pyr, starts, strides);
    // Changes one corner of the border; padding would set it back to the picture's 7, so a
    // surviving 1 proves that no padding ran.
    buf[0] = 1;
    reduceAllLevels(&pyr, kModeAll, 3);
    EXPECT_EQ(buf[0], 1);
    // With no coarser level to build, level 0 is not padded either, and its flag stays clear for a
    // later padding step.
    EXPECT_EQ(pyr.frames[0]->planes[0]->bordersPadded, 0);
    superFramePyramidDeinit(&pyr);
}

} // namespace
