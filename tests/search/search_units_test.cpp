// Pieces of the block search on small hand-made inputs: the pyramid set-up,
// default blobs, the global vector estimate, the level-to-level predictors,
// the divided record, the neighbour predictors, the cost model and the
// per-block flow.
#include <gtest/gtest.h>

#include <vector>

#include "probe_cost.h"
#include "search/block_search.h"
#include "textured_super.h"

namespace qn::test {
namespace {

using P = ProbeCost;

// ------------------------------------------------------------ pyramid set-up

TEST(SearchPyramid, PlanesTakeTheirLevelsFlagsAndKernels) {
    struct Case {
        const char *name;
        int32_t bw, bh, levels, pel, flags, bits, divide;
        int32_t ox, bx, by;
    };
    const Case cases[] = {
        {"one level", 8, 8, 1, 2, ANALYSIS_CHROMA, 8, 0, 0, 10, 6},
        {"16x2 gray pel 4", 16, 2, 3, 4, 0, 8, 1, 0, 12, 40},
        {"10 bit overlap", 16, 16, 3, 1, ANALYSIS_CHROMA | ANALYSIS_OPT, 10, 0, 4, 10, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPyramid pyr;
        EXPECT_TRUE(blockSearchPyramidInit(pyr, c.bw, c.bh, c.levels, c.pel, c.flags, 0, c.ox, c.ox, c.bx, c.by, 2,
                                           2, c.divide, c.bits));
        ASSERT_EQ(int(pyr.planes.size()), c.levels);
        for (int i = 0; i < c.levels; ++i) {
            const BlockSearchPlane &p = *pyr.planes[size_t(i)];
            EXPECT_EQ(p.level, i);
            EXPECT_EQ(p.pel, i == 0 ? c.pel : 1);
            EXPECT_EQ(p.pelShift, i == 0 ? (c.pel == 4 ? 2 : c.pel == 2 ? 1 : 0) : 0);
            EXPECT_EQ(p.histogramSize, p.pel * 16384);
            EXPECT_EQ(p.isCoarsest, i == c.levels - 1 ? 1 : 0);
            EXPECT_EQ(p.chroma, (c.flags & ANALYSIS_CHROMA) ? 1 : 0);
            EXPECT_EQ(p.sadKernelChroma != nullptr, p.chroma == 1);
            EXPECT_NE(p.copyKernelChroma, nullptr);
            EXPECT_EQ(p.satdKernel == nullptr, c.bw == 16 && c.bh == 2);
            EXPECT_EQ(p.bytesPerSample, c.bits > 8 ? 2 : 1);
            EXPECT_EQ(p.sadCeiling, int64_t(1 << c.bits) * c.bw * c.bh);
            EXPECT_EQ(p.globalPredictor.sad, -1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p.srcCopy[0].get()) % 64, 0u);
            EXPECT_EQ(p.srcCopyPitch[0], c.bw * p.bytesPerSample);
            EXPECT_EQ(p.srcCopyPitch[1], c.bw / 2 * p.bytesPerSample);
        }
        blockSearchPyramidDeinit(pyr);
        EXPECT_TRUE(pyr.planes.empty());
    }
}

// A block size without kernels (a damaged record could carry one) is reported,
// not left as null kernels for the search to call.
TEST(SearchPyramid, SizesWithoutKernelsAreReported) {
    struct Case {
        const char *name;
        int32_t bw, bh, ratioX, ratioY, flags;
    };
    const Case cases[] = {
        {"12x12", 12, 12, 1, 1, 0},
        {"luma 8x8 with 4:1 chroma", 8, 8, 4, 1, ANALYSIS_CHROMA},
        {"256x256", 256, 256, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPyramid pyr;
        EXPECT_FALSE(blockSearchPyramidInit(pyr, c.bw, c.bh, 1, 1, c.flags, 0, 0, 0, 2, 2, c.ratioX, c.ratioY, 0, 8));
        blockSearchPyramidDeinit(pyr);
    }
}

TEST(SearchPyramid, LevelSizesFollowTheCoveredArea) {
    BlockSearchPyramid pyr;
    blockSearchPyramidInit(pyr, 16, 16, 3, 1, 0, 0, 4, 4, 10, 7, 1, 1, 0, 8);
    // W = 12 * 10 + 4 = 124: level 1 (62 - 4) / 12 = 4, level 2 (31 - 4) / 12 = 2.
    EXPECT_EQ(pyr.planes[0]->blocksX, 10);
    EXPECT_EQ(pyr.planes[1]->blocksX, 4);
    EXPECT_EQ(pyr.planes[2]->blocksX, 2);
    // H = 12 * 7 + 4 = 88: (44 - 4) / 12 = 3, (22 - 4) / 12 = 1.
    EXPECT_EQ(pyr.planes[1]->blocksY, 3);
    EXPECT_EQ(pyr.planes[2]->blocksY, 1);
    blockSearchPyramidDeinit(pyr);
}

TEST(SearchPyramid, DefaultBlobLayout) {
    for (int divide : {0, 1}) {
        BlockSearchPyramid pyr;
        blockSearchPyramidInit(pyr, 8, 8, 2, 2, 0, 0, 0, 0, 4, 2, 2, 2, divide, 8);
        const int32_t expected = 8 + (2 * 1 * 16 + 4) + (8 * 16 + 4) + (divide ? 8 * 64 + 4 : 0);
        ASSERT_EQ(vectorsBlobSize(pyr), expected);
        std::vector<uint8_t> blob(size_t(expected), 0xEE);
        blockSearchPyramidWriteDefaults(pyr, blob.data());
        EXPECT_EQ(readBlobInt32(&blob[0]), expected);
        EXPECT_EQ(readBlobInt32(&blob[4]), 0);
        size_t pos = 8;
        const int32_t counts[] = {2, 8, 32};
        for (int r = 0; r < (divide ? 3 : 2); ++r) {
            ASSERT_EQ(readBlobInt32(&blob[pos]), counts[r] * 16 + 4) << r;
            for (int32_t b = 0; b < counts[r]; ++b) {
                const BlockVector v = readBlockVector(&blob[pos + 4 + 16 * size_t(b)]);
                ASSERT_TRUE(v.x == 0 && v.y == 0 && v.sad == 256 * 64) << r << " " << b;
            }
            pos += size_t(counts[r]) * 16 + 4;
        }
        EXPECT_EQ(pos, blob.size());
        blockSearchPyramidDeinit(pyr);
    }
}

// ------------------------------------------------------- global estimate

TEST(SearchGlobal, ModeAndMeanOfTheCoarserVectors) {
    struct Case {
        const char *name;
        std::vector<std::pair<int32_t, int32_t>> vectors;
        int32_t x, y;
    };
    const Case cases[] = {
        {"uniform", {{3, -2}, {3, -2}, {3, -2}}, 6, -4},
        {"tie takes the smaller, outliers left out", {{-3, 0}, {-3, 0}, {4, 0}, {4, 0}}, -6, 0},
        {"mean truncates toward zero", {{-2, 0}, {-2, 0}, {-1, 0}}, -3, 0},
        {"six away on y is left out", {{1, 0}, {1, 0}, {1, 6}}, 2, 0},
        {"nothing counted", {{9000, 0}}, 16382, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPlane plane;
        blockSearchPlaneInit(plane, int32_t(c.vectors.size()), 1, 8, 8, 1, 1, 0, 0, 0, 0, 1, 1, 8);
        for (size_t i = 0; i < c.vectors.size(); ++i)
            plane.vectors[i] = BlockVector{c.vectors[i].first, c.vectors[i].second, 0};
        int32_t x = 0, y = 0;
        estimateGlobalVector(plane, x, y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        blockSearchPlaneDeinit(plane);
    }
}

// ---------------------------------------------------- level-to-level step

struct TwoLevels {
    BlockSearchPlane finer, coarser;
    TwoLevels(int32_t fx, int32_t fy, int32_t cx, int32_t cy, int32_t finerPel, int32_t overlap = 0) {
        blockSearchPlaneInit(finer, fx, fy, 8, 8, finerPel, 0, 0, 0, overlap, overlap, 1, 1, 8);
        blockSearchPlaneInit(coarser, cx, cy, 8, 8, 1, 1, 0, 0, overlap, overlap, 1, 1, 8);
    }
    ~TwoLevels() {
        blockSearchPlaneDeinit(finer);
        blockSearchPlaneDeinit(coarser);
    }
};

TEST(SearchInterpolation, PredictorsFromTheCoarserLevel) {
    {
        TwoLevels t(6, 6, 3, 3, 2);
        for (auto &v : t.coarser.vectors)
            v = BlockVector{3, -1, 100};
        interpolatePredictors(t.finer, t.coarser);
        for (const auto &v : t.finer.vectors)
            EXPECT_TRUE(v.x == 12 && v.y == -4 && v.sad == 100) << v.x << " " << v.y << " " << v.sad;
    }
    {
        // Own (-1, 0) and three neighbours (0, 0) at pel 1: -9 >> 3 = -2.
        TwoLevels t(6, 6, 3, 3, 1);
        t.coarser.vectors[1 + 3 * 1] = BlockVector{-1, 0, 0};
        interpolatePredictors(t.finer, t.coarser);
        EXPECT_EQ(t.finer.vectors[2 + 6 * 2].x, -2); // column 2, row 2: own block (1, 1), both neighbours exist
        EXPECT_EQ(t.finer.vectors[3 + 6 * 3].x, -2);
    }
    {
        // A finer grid one column wider: the extra column maps to the last
        // coarse column and has no horizontal neighbour.
        TwoLevels t(7, 2, 3, 1, 1);
        t.coarser.vectors[0] = BlockVector{8, 0, 16};
        t.coarser.vectors[1] = BlockVector{16, 0, 32};
        t.coarser.vectors[2] = BlockVector{32, 0, 48};
        interpolatePredictors(t.finer, t.coarser);
        // Column 6: kc = 5, own block 2 only: 16 * 32 >> 3 = 64.
        EXPECT_EQ(t.finer.vectors[6].x, 64);
        EXPECT_EQ(t.finer.vectors[6].sad, 48);
        // Column 5: kc = 5 as well.
        EXPECT_EQ(t.finer.vectors[5].x, 64);
        // Column 2: kc 2, own block 1 in O and H, left neighbour 0 in V and
        // D (single row): (9 * 16 + 3 * 16 + 3 * 8 + 8) >> 3 = 28.
        EXPECT_EQ(t.finer.vectors[2].x, 28);
    }
}

// ---------------------------------------------------------- divided record

TEST(SearchDivide, SubBlocksCopyOrTakeMedians) {
    struct Case {
        const char *name;
        int divide;
        BlockVector own, left, above;
        int32_t x, y; // expected top-left sub-block of the middle block
    };
    const Case cases[] = {
        {"median not among the three", 2, {0, 0, 40}, {1, 5, 0}, {5, 1, 0}, 0, 0},
        {"median among the three", 2, {1, 1, 40}, {2, 0, 0}, {0, 2, 0}, 1, 1},
        {"divide 1 copies", 1, {1, 1, 40}, {2, 0, 0}, {0, 2, 0}, 1, 1},
        {"divide 1 ignores neighbours", 1, {7, -3, 40}, {1, 1, 0}, {1, 1, 0}, 7, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPyramid pyr;
        blockSearchPyramidInit(pyr, 8, 8, 1, 1, 0, 0, 0, 0, 3, 3, 1, 1, c.divide, 8);
        std::vector<uint8_t> blob(size_t(vectorsBlobSize(pyr)));
        writeBlobInt32(&blob[0], int32_t(blob.size()));
        writeBlobInt32(&blob[4], 1);
        writeBlobInt32(&blob[8], 9 * 16 + 4);
        std::vector<BlockVector> level(9, BlockVector{0, 0, 0});
        level[4] = c.own;
        level[3] = c.left;
        level[1] = c.above;
        level[5] = BlockVector{0, 0, 0};
        level[7] = BlockVector{0, 0, 0};
        for (size_t i = 0; i < 9; ++i)
            writeBlockVector(&blob[12 + 16 * i], level[i]);
        divideFinestLevel(pyr, blob.data());
        const size_t divided = 8 + 9 * 16 + 4;
        EXPECT_EQ(readBlobInt32(&blob[divided]), 9 * 64 + 4);
        auto sub = [&](int c2, int r2) { return readBlockVector(&blob[divided + 4 + 16 * size_t(c2 + 6 * r2)]); };
        const BlockVector tl = sub(2, 2);
        EXPECT_EQ(tl.x, c.x);
        EXPECT_EQ(tl.y, c.y);
        EXPECT_EQ(tl.sad, 10);
        // Border blocks copy their own vector in every mode.
        EXPECT_EQ(sub(0, 1).x, level[0].x);
        EXPECT_EQ(sub(3, 0).y, level[1].y);
        blockSearchPyramidDeinit(pyr);
    }
}

// --------------------------------------------------------------- cost model

TEST(SearchCost, DistanceAddressesAndChromaVectors) {
    BlockSearchPlane plane;
    plane.predictor = BlockVector{0, 0, 0};
    plane.lambda = 0;
    EXPECT_EQ(motionDistance(plane, 100, -50), 0);
    plane.lambda = 256;
    EXPECT_EQ(motionDistance(plane, 3, -4), 25);
    // Large weights of deep clips: no wrap into small or negative values.
    plane.lambda = 1000000000;
    EXPECT_EQ(motionDistance(plane, 100, 0), int64_t(10000) * 1000000000 / 256);
    plane.lambda = int64_t(1) << 50;
    EXPECT_GT(motionDistance(plane, 4000, 4000), int64_t(1) << 50);

    EXPECT_EQ(chromaComponent(-3, 1), -1);
    EXPECT_EQ(chromaComponent(5, 1), 2);
    EXPECT_EQ(chromaComponent(-3, 0), -3);

    // pel 2: (3, -1) at (20, 30) reads phase 3 at sample (21, 29).
    std::vector<uint8_t> buffer(4 * 40000);
    const uint8_t *phases[4] = {&buffer[0], &buffer[40000], &buffer[80000], &buffer[120000]};
    BlockSearchPlane p2;
    p2.posX[0] = 20;
    p2.posY[0] = 30;
    p2.refSubPlanes[0] = phases;
    p2.bytesPerSample = 1;
    p2.refPitch[0] = 1000;
    setReferenceOffsets<2>(p2);
    const uint8_t *expected = phases[3] + 21 + 29 * 1000;
    EXPECT_EQ(referenceBlock<2>(p2, 0, 3, -1), expected);
}

TEST(SearchCost, CandidatesStopAtTheFirstPartialCostThatReachesBest) {
    // With lambda the distance alone can reach bestCost: no luma cost is taken.
    ProbePlane pp([](int32_t, int32_t) { return 10; });
    pp.start(0, 0);
    pp.plane.bestCost = 100;
    pp.plane.lambda = 256 * 100; // distance 100 per unit squared
    EXPECT_FALSE((tryPoint<P, 1>(pp.plane, 1, 0)));
    EXPECT_TRUE(pp.probe.tried.empty());
    evaluateNeighbourPredictor<P, 1>(pp.plane, 0, 1);
    EXPECT_TRUE(pp.probe.tried.empty());
    // Out of bounds: nothing priced either.
    pp.plane.lambda = 0;
    EXPECT_FALSE((tryPoint<P, 1>(pp.plane, 5000, 0)));
    EXPECT_TRUE(pp.probe.tried.empty());
    // The pnew penalty applies to the luma cost: 10 + (128 * 10 >> 8) = 15.
    pp.plane.pnew = 128;
    pp.plane.bestCost = 15;
    EXPECT_FALSE((tryPoint<P, 1>(pp.plane, 1, 0))); // equal: not taken
    pp.plane.bestCost = 16;
    EXPECT_TRUE((tryPoint<P, 1>(pp.plane, 1, 0)));
    EXPECT_EQ(pp.plane.bestCost, 15);
    EXPECT_EQ(pp.plane.best.sad, 10); // the stored cost carries no penalty
}

// ------------------------------------------------------ neighbour predictors

struct GridPlane : ProbePlane {
    explicit GridPlane(int32_t bx, int32_t by) : ProbePlane([](int32_t, int32_t) { return 1000; }, 50) {
        plane.blocksX = bx;
        plane.blocksY = by;
        plane.blockCount = bx * by;
        plane.vectors.assign(size_t(bx * by), BlockVector{0, 0, 0});
        plane.zeroVector = BlockVector{0, 1, 0};
        plane.lsad = 400;
        plane.searchType = -1; // no refinement
    }
    void at(int32_t column, int32_t row, int32_t dir = 1) {
        plane.column = column;
        plane.row = row;
        plane.scanDir = dir;
        plane.blockIndex = column + plane.blocksX * row;
    }
};

TEST(SearchPredictors, NeighboursMedianAndLambda) {
    GridPlane g(4, 3);
    for (int i = 0; i < 12; ++i)
        g.plane.vectors[size_t(i)] = BlockVector{i, -i, 10 * i};

    // Row 0: previous block; above and median from the zero vector / previous.
    g.at(2, 0);
    g.plane.lambda = 0;
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.predictors[1].x, 1);
    EXPECT_EQ(g.plane.predictors[2].y, 1); // zero vector carries the field shift
    EXPECT_EQ(g.plane.predictors[3].x, 7); // row below, one column ahead
    EXPECT_EQ(g.plane.predictors[0].sad, 10);

    // Right-to-left row: previous is the block to the right, diagonal to the left.
    g.at(1, 1, -1);
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.predictors[1].x, 6);
    EXPECT_EQ(g.plane.predictors[2].x, 1);
    EXPECT_EQ(g.plane.predictors[3].x, 8);
    EXPECT_EQ(g.plane.predictors[0].x, 6); // median of 6, 1, 8
    EXPECT_EQ(g.plane.predictors[0].sad, 80);

    // Last row: the diagonal comes from the row above; no column ahead: zero.
    g.at(3, 2);
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.predictors[3].y, 1);
    g.at(2, 2);
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.predictors[3].x, 7);

    // Lambda shrinks with the predictor's cost; lsad 0 with a perfect
    // predictor gives 0, not 0 / 0.
    g.plane.predictor = BlockVector{0, 0, 800};
    g.plane.lambda = 900;
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.lambda, 225); // 900 * (400 / 800)^2
    // A weight just below the int64 limit is kept as it is, not saturated.
    g.plane.predictor.sad = 0;
    g.plane.lambda = INT64_C(9210000000000000000);
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.lambda, INT64_C(9210000000000000000));
    g.plane.lsad = 0;
    g.plane.predictor.sad = 0;
    g.plane.lambda = 900;
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.lambda, 0);
    // So does a predictor cost of 1, whose half is 0.
    g.plane.predictor.sad = 1;
    g.plane.lambda = 900;
    collectPredictors(g.plane);
    EXPECT_EQ(g.plane.lambda, 0);
}

// --------------------------------------------------------- per-block flow

TEST(SearchBlock, BadSadReSearchSkipsTheFirstTwoBlocksAndRaisesItsLimit) {
    GridPlane g(5, 1);
    g.plane.badSadLimit = 10000;
    g.plane.badrange = 0;
    g.probe.cost = [](int32_t, int32_t) { return 10700; };
    for (int c = 0; c < 5; ++c) {
        g.at(c, 0);
        g.plane.predictor = BlockVector{0, 0, 0};
        g.plane.bestCost = 0;
        searchBlock<P, 1>(g.plane);
    }
    // Blocks 2 (limit 10000) and 3 (10625) are bad; block 4 (11250) is not.
    EXPECT_EQ(g.plane.badSadCount, 2);
}

TEST(SearchBlock, GlobalPredictorStaysClampedAndTiesKeepTheEarlierCandidate) {
    GridPlane g(3, 1);
    g.plane.globalPredictor = BlockVector{500, -500, -1};
    g.plane.maxVx = 10;
    g.plane.minVy = -20;
    g.at(0, 0);
    g.plane.predictor = BlockVector{4, 4, 0};
    searchBlock<P, 1>(g.plane);
    EXPECT_EQ(g.plane.globalPredictor.x, 9);
    EXPECT_EQ(g.plane.globalPredictor.y, -20);
    // Every candidate costs the same: the zero vector, tried first, stays.
    EXPECT_EQ(g.plane.best.x, 0);
    EXPECT_EQ(g.plane.best.y, 1);

    // trymany: equal costs keep the earliest result as well.
    g.plane.tryMany = 1;
    g.plane.searchType = 4;
    g.plane.searchParam = 2;
    g.at(1, 0);
    searchBlock<P, 1>(g.plane);
    EXPECT_EQ(g.plane.best.x, 0);
    EXPECT_EQ(g.plane.best.y, 1);
    EXPECT_EQ(g.plane.vectors[1].y, 1);

    // A cheaper coarse predictor replaces the zero vector.
    g.plane.tryMany = 0;
    g.plane.searchType = -1;
    g.probe.cost = [](int32_t x, int32_t y) { return x == 4 && y == 4 ? 10 : 1000; };
    g.at(2, 0);
    g.plane.predictor = BlockVector{4, 4, 0};
    searchBlock<P, 1>(g.plane);
    EXPECT_EQ(g.plane.best.x, 4);
    EXPECT_EQ(g.plane.best.sad, 10);
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

std::vector<const uint8_t *> g_chromaRefs;
uint32_t recordingChromaSad(const uint8_t *, intptr_t, const uint8_t *ref, intptr_t) {
    g_chromaRefs.push_back(ref);
    return 0;
}

TEST(SearchBlock, FieldShiftMovesTheZeroVectorsLumaOnly) {
    // pel 2, no chroma subsampling, field shift 1: the zero vector's luma
    // block is half a sample down, its chroma blocks stay at phase 0.
    GridPlane g(3, 1);
    std::vector<uint8_t> chromaSamples(4 * 4096);
    const uint8_t *chromaPhases[4] = {&chromaSamples[0], &chromaSamples[4096], &chromaSamples[8192],
                                      &chromaSamples[12288]};
    g.plane.chroma = 1;
    g.plane.chromaShiftX = g.plane.chromaShiftY = 0;
    g.plane.sadKernelChroma = recordingChromaSad;
    g.plane.bytesPerSample = 1;
    for (int p = 1; p < 3; ++p) {
        g.plane.refSubPlanes[p] = chromaPhases;
        g.plane.refPitch[p] = 64;
        g.plane.posX[p] = 5;
        g.plane.posY[p] = 7;
    }
    g.plane.zeroVector = BlockVector{0, 1, 0};
    g.at(0, 0);
    g.plane.predictor = BlockVector{0, 0, 0};
    g_chromaRefs.clear();
    setReferenceOffsets<2>(g.plane);
    searchBlock<P, 2>(g.plane);
    ASSERT_FALSE(g.probe.tried.empty());
    EXPECT_EQ(g.probe.tried[0], std::make_pair(0, 1));
    ASSERT_GE(g_chromaRefs.size(), 2u);
    EXPECT_EQ(g_chromaRefs[0], chromaPhases[0] + 5 + 7 * 64);
    EXPECT_EQ(g_chromaRefs[1], chromaPhases[0] + 5 + 7 * 64);
}

TEST(SearchLevel, CoarsestLumaChangeDoesNotWrapOnDeepFrames) {
    // Ten 64x64 blocks of 16-bit samples, the reference 65535 everywhere and
    // the source 0: each block changes by 65535 * 4096, and their sum is
    // beyond 32 bits.
    TexturedSuper s;
    s.width = 320;
    s.height = 128;
    s.levels = 1;
    s.pel = 1;
    MemorySuper src(s, 0, 1, 1, 16, true), ref(s, 0, 1, 1, 16, true);
    std::fill(src.planes[0].begin(), src.planes[0].end(), uint8_t(0));
    std::fill(ref.planes[0].begin(), ref.planes[0].end(), uint8_t(0xFF));
    BlockSearchPyramid bsp;
    blockSearchPyramidInit(bsp, 64, 64, 1, 1, 0, 0, 0, 0, 5, 2, 1, 1, 0, 16);
    std::vector<uint8_t> blob(size_t(vectorsBlobSize(bsp)));
    int32_t mean = 0;
    LevelSearchSettings settings;
    settings.srcFrame = src.pyr.frames[0].get();
    settings.refFrame = ref.pyr.frames[0].get();
    settings.levelRecord = blob.data() + 8;
    settings.searchType = 4;
    settings.searchParam = 1;
    settings.meanLumaDelta = &mean;
    settings.badsad = INT64_MAX / 2;
    levelSearchTable[0](*bsp.planes[0], settings);
    EXPECT_EQ(mean, 65535 * 4096);
    blockSearchPyramidDeinit(bsp);
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

TEST(SearchBlock, BadBlockReSearchByPelAndRange) {
    auto flat = [](int32_t, int32_t) -> int64_t { return 1000; };
    struct Case {
        int pel;
        int32_t badrange;
        size_t points; // on a flat surface from (0, 0)
    };
    const Case cases[] = {
        {1, -1, 0},                   // no ring: 1 < 1 fails
        {1, -3, 8 + 16},              // rings 1 and 2
        {2, -1, 4 + 8},               // radius 1 step 2 (corners), then the step-1 ring around best
        {2, -2, 4 + 12 + 8},          // radii 1 and 3 with step 2, then the closing ring
        {4, -1, 4 + 8 + 16 + 24},     // radius 1 step 4, then rings 1, 2, 3 around best
        {1, 2, 4 + 16 + 6 + 8},       // multi-hexagon of range 2
        {2, 1, 4 + 16 + 6 + 8 + 8},   // range 2 (1 x pel), then the closing ring
        {4, 0, 8 + 16 + 24},          // no search around (0, 0); the closing rings still run
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pel " << c.pel << " badrange " << c.badrange);
        ProbePlane pp(flat);
        pp.start(0, 0);
        pp.plane.badrange = c.badrange;
        if (c.pel == 1)
            researchBadBlock<P, 1>(pp.plane);
        else if (c.pel == 2)
            researchBadBlock<P, 2>(pp.plane);
        else
            researchBadBlock<P, 4>(pp.plane);
        EXPECT_EQ(pp.probe.tried.size(), c.points);
    }

    // The rings around (0, 0) stop once the cost falls below a quarter.
    ProbePlane early([](int32_t x, int32_t y) { return std::max(std::abs(x), std::abs(y)) == 1 ? 200 : 1000; });
    early.start(0, 0);
    early.plane.badrange = -5;
    researchBadBlock<P, 1>(early.plane);
    EXPECT_EQ(early.probe.tried.size(), 8u);
}

} // namespace
} // namespace qn::test
