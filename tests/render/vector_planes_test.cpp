// Block grids, their padding, chroma grids, the padded geometry and the
// planes made from them.
#include <gtest/gtest.h>

#include <vector>

#include "render/vector_planes.h"
#include "render_fixture.h"

namespace qn {
namespace {

using test::handMadeField;

// Follows a block vector field on its way to per-sample planes, one stage per test. Vectors from
// handMadeField are split into separate x and y grids, the grids are padded to whole blocks and
// halved for chroma, and a VectorPlaneGeometry gives the sizes. The last two tests join these
// stages: the geometry sets up the luma and chroma resizers, buildVectorPlanes fills the four
// planes through them, and the resizers are released at the end. Expected values are small enough
// to work out by hand.
TEST(VectorGrids, PaddingNeverPointsRightOrDownOfZero) {
    // 2 x 2 blocks padded to 4 x 3. Right column (5, -3) and (-4, 7); the
    // bottom row is then made from the padded row above it.
    const VectorFieldPyramid f = handMadeField(2, 2, {{1, 1}, {5, -3}, {2, 2}, {-4, 7}});
    // The filler 99 is in no expected value, so an entry that neither call writes fails the
    // comparison of all 12.
    std::vector<int16_t> gx(12, 99), gy(12, 99);
    vectorsToGrids(f, 2, 2, gx.data(), 4, gy.data(), 4);
    padVectorGrids(gx.data(), gy.data(), 4, 3, 2, 2);
    // In the right padding a positive x becomes 0 while y is kept: (5, -3) turns into (0, -3), but
    // (-4, 7) is repeated as it is. The bottom row copies row 1 and does the same to y, so 2 and 7
    // become 0 and the x values stay.
    const std::vector<int16_t> wantX = {1, 5, 0, 0, 2, -4, -4, -4, 2, -4, -4, -4};
    const std::vector<int16_t> wantY = {1, -3, -3, -3, 2, 7, 7, 7, 0, 0, 0, 0};
    EXPECT_EQ(gx, wantX);
    EXPECT_EQ(gy, wantY);
    // Bottom padding alone: (5, 7) gives (5, 0), (-2, -6) stays.
    const VectorFieldPyramid g = handMadeField(2, 1, {{5, 7}, {-2, -6}});
    std::vector<int16_t> hx(4), hy(4);
    vectorsToGrids(g, 2, 1, hx.data(), 2, hy.data(), 2);
    padVectorGrids(hx.data(), hy.data(), 2, 2, 2, 1);
    EXPECT_EQ(hx, (std::vector<int16_t>{5, -2, 5, -2}));
    EXPECT_EQ(hy, (std::vector<int16_t>{7, -6, 0, -6}));
}

TEST(VectorGrids, ComponentsKeepTheirLow16Bits) {
    // Both values lie outside int16_t, and wrapping rather than saturating is expected: 70000
    // gives 4464 and -70000 gives -4464.
    const VectorFieldPyramid f = handMadeField(1, 1, {{70000, -70000}});
    int16_t x = 0, y = 0;
    vectorsToGrids(f, 1, 1, &x, 1, &y, 1);
    EXPECT_EQ(x, int16_t(70000 - 65536));
    EXPECT_EQ(y, int16_t(-70000 + 65536));
}

TEST(VectorGrids, ByteGridRepeatsLastColumnThenLastRow) {
    // The 2 x 2 used part sits in rows of 3. Columns are filled first, so the new bottom row
    // copies 3, 4, 4 with its corner already set.
    std::vector<uint8_t> g = {1, 2, 0, 3, 4, 0, 0, 0, 0};
    padByteGrid(g.data(), 3, 3, 2, 2);
    EXPECT_EQ(g, (std::vector<uint8_t>{1, 2, 2, 3, 4, 4, 3, 4, 4}));
}

TEST(VectorGrids, ChromaHalvesTowardMinusInfinity) {
    // The odd negatives tell a floor from a truncating division: -3 gives -2 and -1 stays -1,
    // where truncation would give -1 and 0. A ratio of 1 must copy the grid unchanged.
    const std::vector<int16_t> src = {3, -3, -1, 1, 0, -32768};
    std::vector<int16_t> dst(6);
    vectorGridForChroma(src.data(), 3, 2, dst.data(), 2);
    EXPECT_EQ(dst, (std::vector<int16_t>{1, -2, -1, 0, 0, -16384}));
    vectorGridForChroma(src.data(), 3, 2, dst.data(), 1);
    EXPECT_EQ(dst, src);
}

MVAnalysisData record(int32_t width, int32_t height, int32_t bw, int32_t bh, int32_t ox, int32_t oy) {
    MVAnalysisData r{};
    r.width = width;
    r.height = height;
    r.blockWidth = bw;
    r.blockHeight = bh;
    r.overlapX = ox;
    r.overlapY = oy;
    // Counts only the blocks that fit whole. For width 102, block 8 and overlap 4 this is 98 / 4 =
    // 24, which covers 24 * 4 + 4 = 100 samples and leaves 2 for the padding to cover. The overlap
    // must be smaller than the block, or the divisor is zero.
    r.blocksX = (width - ox) / (bw - ox);
    r.blocksY = (height - oy) / (bh - oy);
    r.chromaRatioX = 2;
    r.chromaRatioY = 2;
    r.hpad = 16;
    r.vpad = 8;
    r.pel = 2;
    return r;
}

TEST(VectorPlaneGeometry, PaddedToWholeBlocks) {
    struct Case {
        int width, height, bw, bh, ox, oy;
        int paddedBlocksX, paddedBlocksY, paddedWidth, paddedHeight, stride;
    };
    // Where the whole blocks fall short, one block is added in that direction: 102 needs 25
    // blocks, 25 * 4 + 4 = 104 samples. The stride is the padded width rounded up to a multiple of
    // 16, so 104 gives 112 while 1920 stays.
    const Case cases[] = {
        {100, 64, 8, 8, 4, 4, 24, 15, 100, 64, 112},   // covered exactly
        {102, 66, 8, 8, 4, 4, 25, 16, 104, 68, 112},   // one more block each way
        {1920, 1080, 16, 16, 0, 0, 120, 68, 1920, 1088, 1920},
        {33, 9, 8, 4, 0, 0, 5, 3, 40, 12, 48},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        VectorPlaneGeometry g;
        ASSERT_TRUE(paddedVectorPlaneGeometry(g, record(c.width, c.height, c.bw, c.bh, c.ox, c.oy)));
        EXPECT_EQ(g.paddedBlocksX, c.paddedBlocksX);
        EXPECT_EQ(g.paddedBlocksY, c.paddedBlocksY);
        EXPECT_EQ(g.paddedWidth, c.paddedWidth);
        EXPECT_EQ(g.paddedHeight, c.paddedHeight);
        EXPECT_EQ(g.stride, c.stride);
        EXPECT_EQ(g.paddedWidthUV, c.paddedWidth / 2);
        // Chroma is rounded by itself, not taken as half the luma stride: a padded width of 104
        // gives 52, then 64, not 56.
        EXPECT_EQ(g.strideUV, (c.paddedWidth / 2 + 15) & ~15);
        EXPECT_EQ(g.hpadUV, 8);
        EXPECT_EQ(g.vpadUV, 4);
    }
    VectorPlaneGeometry g;
    // The unpadded variant keeps the 24 whole blocks and the frame's own width, and neither stride
    // is rounded up.
    ASSERT_TRUE(unpaddedVectorPlaneGeometry(g, record(102, 66, 8, 8, 4, 4)));
    EXPECT_EQ(g.paddedBlocksX, 24);
    EXPECT_EQ(g.paddedWidth, 102);
    EXPECT_EQ(g.stride, 102);
    EXPECT_EQ(g.strideUV, 51);
    MVAnalysisData bad = record(64, 64, 8, 8, 0, 0);
    // Set after record() has returned, since an overlap as large as the block would make its own
    // division fail. The step between blocks is now zero, which the geometry must refuse.
    bad.overlapX = 8;
    EXPECT_FALSE(paddedVectorPlaneGeometry(g, bad));
}

TEST(VectorPlanes, UniformFieldClampedAtTheFrameEdges) {
    // 3 x 2 blocks of 8 over 30 x 22 at pel 1, padded to 4 x 3 blocks
    // (32 x 24). Every vector (-3, 2), with a field shift of +1 on y.
    MVAnalysisData r = record(30, 22, 8, 8, 0, 0);
    r.pel = 1;
    VectorPlaneGeometry g;
    ASSERT_TRUE(paddedVectorPlaneGeometry(g, r));
    ASSERT_EQ(g.paddedWidth, 32);
    ASSERT_EQ(g.paddedHeight, 24);
    BilinearResizer luma, chroma;
    ASSERT_TRUE(vectorPlaneResizersInit(g, 1, 0, true, &luma, &chroma));
    const VectorFieldPyramid f = handMadeField(3, 2, std::vector<test::Vec>(6, test::Vec{-3, 2}));
    VectorPlanes planes;
    buildVectorPlanes(planes, g, f, &luma, &chroma, 1);
    ASSERT_EQ(planes.vx.size(), size_t(24 * 32));
    EXPECT_EQ(planes.vx[0], 0);            // would point left of column 0
    // Column 2 has just two samples to its left, so -3 is cut to -2; column 10 has room for the
    // whole vector.
    EXPECT_EQ(planes.vx[3 * 32 + 2], -2);
    EXPECT_EQ(planes.vx[3 * 32 + 10], -3);
    EXPECT_EQ(planes.vx[3 * 32 + 31], -3); // padding columns keep a leftward x
    EXPECT_EQ(planes.vy[0], 3);            // 2 raised by the shift
    EXPECT_EQ(planes.vy[23 * 32], -2);     // padding row: points at row 21
    ASSERT_EQ(planes.vxUV.size(), size_t(12 * 16));
    EXPECT_EQ(planes.vxUV[0], 0);
    EXPECT_EQ(planes.vxUV[2 * 16 + 5], -2); // -3 >> 1
    // The shift is added before the halving: (2 + 1) >> 1 is 1, whereas halving first would give 1
    // + 1 = 2.
    EXPECT_EQ(planes.vyUV[0], 1);            // 3 >> 1
    bilinearResizerDeinit(&luma);
    bilinearResizerDeinit(&chroma);
}

TEST(VectorPlanes, RowsPastThePlaneWidthAreZeroed) {
    // 38 x 22 at pel 1 pads to 40 x 24: rows of 48 luma and 32 chroma
    // entries, of which the resizer writes 40 and 20. Planes reused from a
    // frame with other content must not carry it on in those tails.
    MVAnalysisData r = record(38, 22, 8, 8, 0, 0);
    r.pel = 1;
    VectorPlaneGeometry g;
    ASSERT_TRUE(paddedVectorPlaneGeometry(g, r));
    // Without a tail in both strides the loops in tailsZero would have nothing to look at and the
    // test would pass without checking anything.
    ASSERT_LT(g.paddedWidth, g.stride);
    ASSERT_LT(g.paddedWidthUV, g.strideUV);
    BilinearResizer luma, chroma;
    ASSERT_TRUE(vectorPlaneResizersInit(g, 1, 0, true, &luma, &chroma));
    const VectorFieldPyramid f = handMadeField(g.blocksX, g.blocksY, std::vector<test::Vec>(size_t(g.blocksX * g.blocksY), test::Vec{-3, 2}));
    VectorPlanes planes;
    // The stale planes already have the full size of height times stride, so leftovers show up in
    // the tails unless the build clears them.
    planes.vx.assign(size_t(g.paddedHeight) * size_t(g.stride), int16_t(0x7777));
    planes.vy.assign(planes.vx.size(), int16_t(0x7777));
    planes.vxUV.assign(size_t(g.paddedHeightUV) * size_t(g.strideUV), int16_t(0x7777));
    planes.vyUV.assign(planes.vxUV.size(), int16_t(0x7777));
    buildVectorPlanes(planes, g, f, &luma, &chroma, 0);
    auto tailsZero = [](const VectorPlane &p, int32_t width, int32_t stride, int32_t height) {
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = width; x < stride; x++)
                if (p[size_t(y) * size_t(stride) + size_t(x)] != 0)
                    return false;
        return true;
    };
    EXPECT_TRUE(tailsZero(planes.vx, g.paddedWidth, g.stride, g.paddedHeight));
    EXPECT_TRUE(tailsZero(planes.vy, g.paddedWidth, g.stride, g.paddedHeight));
    EXPECT_TRUE(tailsZero(planes.vxUV, g.paddedWidthUV, g.strideUV, g.paddedHeightUV));
    EXPECT_TRUE(tailsZero(planes.vyUV, g.paddedWidthUV, g.strideUV, g.paddedHeightUV));
    // Row 1, column 10 lies inside the picture, so planes that were merely zeroed throughout would
    // fail here.
    EXPECT_EQ(planes.vx[size_t(g.stride) + 10], -3);
    bilinearResizerDeinit(&luma);
    bilinearResizerDeinit(&chroma);
}

} // namespace
} // namespace qn
