// Level re-search on textured frames in memory: vectors of one block grid
// re-searched on another keep a known shift, a grid re-searched on itself
// above thsad keeps its vectors, and old vectors change pel correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "search/block_search.h"
#include "textured_super.h"

namespace qn::test {
namespace {

struct Grid {
    int32_t bw, bh, ox, oy, pel;
};

MVAnalysisData recordFor(const TexturedSuper &s, const Grid &g, int bits) {
    MVAnalysisData r{};
    r.blockWidth = g.bw;
    r.blockHeight = g.bh;
    r.pel = g.pel;
    r.levelCount = 1;
    r.delta = 1;
    r.isb = 1;
    r.width = s.width;
    r.height = s.height;
    r.overlapX = g.ox;
    r.overlapY = g.oy;
    r.blocksX = (s.width - g.ox) / (g.bw - g.ox);
    r.blocksY = (s.height - g.oy) / (g.bh - g.oy);
    r.bitsPerSample = bits;
    r.chromaRatioX = 2;
    r.chromaRatioY = 2;
    r.hpad = s.hpad;
    r.vpad = s.vpad;
    return r;
}

// Old vectors: the true shift plus, on every third block, an error.
void fillOldVectors(VectorFieldPyramid &field, int32_t tx, int32_t ty, int32_t error) {
    auto &blocks = field.levels[0].blocks;
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i].vector = BlockVector{tx + (i % 3 == 0 ? error : 0), ty - (i % 3 == 0 ? error : 0), 500};
    field.valid = 1;
}

struct Outcome {
    std::vector<BlockVector> vectors;
    std::vector<BlockVector> record;
};

Outcome recalculate(const MemorySuper &src, const MemorySuper &ref, const TexturedSuper &s, const Grid &g,
                const VectorFieldPyramid &field, int64_t thsad, int smooth, int searchType, int searchParam) {
    const MVAnalysisData r = recordFor(s, g, 8);
    BlockSearchPyramid bsp;
    blockSearchPyramidInit(bsp, g.bw, g.bh, 1, g.pel, ANALYSIS_CHROMA, 0, g.ox, g.oy, r.blocksX, r.blocksY, 2, 2, 0, 8);
    std::vector<uint8_t> blob(size_t(vectorsBlobSize(bsp)));
    const int shift = g.pel == 4 ? 2 : g.pel == 2 ? 1 : 0;
    LevelRecalculateSettings settings;
    settings.inputVectors = &field;
    settings.srcFrame = src.pyr.frames[0].get();
    settings.refFrame = ref.pyr.frames[0].get();
    settings.levelRecord = blob.data() + 8;
    settings.searchType = searchType;
    settings.searchParam = searchParam;
    settings.lambda = 400;
    settings.pnew = 50;
    settings.thsad = thsad;
    settings.smooth = smooth;
    settings.meander = 1;
    levelRecalculateTable[shift](*bsp.planes[0], settings);
    Outcome run;
    run.vectors = bsp.planes[0]->vectors;
    EXPECT_EQ(readBlobInt32(blob.data() + 8), bsp.planes[0]->blockCount * 16 + 4);
    for (int32_t i = 0; i < bsp.planes[0]->blockCount; ++i)
        run.record.push_back(readBlockVector(blob.data() + 12 + 16 * size_t(i)));
    blockSearchPyramidDeinit(bsp);
    return run;
}

TEST(RecalculateLevel, NewGridsKeepTheShift) {
    struct Case {
        const char *name;
        Grid oldGrid, newGrid;
        int smooth;
    };
    const Case cases[] = {
        {"16 to 8, pel 2", {16, 16, 0, 0, 2}, {8, 8, 0, 0, 2}, 0},
        {"16 to 8 smooth", {16, 16, 0, 0, 2}, {8, 8, 0, 0, 2}, 1},
        {"32 to 16 overlap, pel 1", {32, 32, 0, 0, 1}, {16, 16, 4, 4, 1}, 1},
        {"16 overlap to 8, pel 4", {16, 16, 8, 8, 4}, {8, 8, 2, 2, 4}, 0},
        {"old pel 1, new pel 4", {16, 16, 0, 0, 1}, {8, 8, 0, 0, 4}, 1},
        {"old pel 4, new pel 2", {16, 16, 0, 0, 4}, {8, 8, 4, 4, 2}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TexturedSuper s;
        s.levels = 1;
        s.pel = c.newGrid.pel;
        s.shiftX = 3;
        s.shiftY = -2;
        const MemorySuper src(s, 1, 2, 2, 8, false), ref(s, 2, 2, 2, 8, false);
        VectorFieldPyramid field;
        ASSERT_TRUE(vectorFieldPyramidInit(field, recordFor(s, c.oldGrid, 8)));
        // Old vectors in the old pel, one in three a sample off.
        fillOldVectors(field, 3 * c.oldGrid.pel, -2 * c.oldGrid.pel, c.oldGrid.pel);
        // Exhaustive rings of two samples (the radius is in 1/pel units)
        // reach the shift from every start the old vectors give.
        const Outcome run = recalculate(src, ref, s, c.newGrid, field, 0, c.smooth, 3, 2 * c.newGrid.pel);
        const int32_t ex = 3 * c.newGrid.pel, ey = -2 * c.newGrid.pel;
        int wrong = 0;
        for (size_t i = 0; i < run.vectors.size(); ++i) {
            const BlockVector &v = run.vectors[i];
            if (v.x != ex || v.y != ey)
                ++wrong;
            EXPECT_EQ(run.record[i].x, v.x);
            EXPECT_EQ(run.record[i].sad, v.sad);
        }
        EXPECT_EQ(wrong, 0) << "of " << run.vectors.size();
        vectorFieldPyramidDeinit(field);
    }
}

TEST(RecalculateLevel, SameGridAboveThsadKeepsTheOldVectors) {
    TexturedSuper s;
    s.levels = 1;
    s.pel = 2;
    s.shiftX = 3;
    s.shiftY = -2;
    const MemorySuper src(s, 1, 2, 2, 8, false), ref(s, 2, 2, 2, 8, false);
    const Grid g{16, 16, 4, 4, 2};
    VectorFieldPyramid field;
    ASSERT_TRUE(vectorFieldPyramidInit(field, recordFor(s, g, 8)));
    fillOldVectors(field, 6, -4, 3);
    for (int smooth : {0, 1}) {
        const Outcome run = recalculate(src, ref, s, g, field, int64_t(1) << 40, smooth, 4, 2);
        ASSERT_EQ(run.vectors.size(), field.levels[0].blocks.size());
        for (size_t i = 0; i < run.vectors.size(); ++i) {
            EXPECT_EQ(run.vectors[i].x, field.levels[0].blocks[i].vector.x) << i;
            EXPECT_EQ(run.vectors[i].y, field.levels[0].blocks[i].vector.y) << i;
            // The stored cost is the cost found at the vector, not the old one.
            if (i % 3 != 0)
                EXPECT_EQ(run.vectors[i].sad, 0) << i;
            else
                EXPECT_GT(run.vectors[i].sad, 0) << i;
        }
    }
    // With thsad 0 the same grid is refined back onto the shift.
    const Outcome refined = recalculate(src, ref, s, g, field, 0, 0, 2, 4);
    for (const BlockVector &v : refined.vectors) {
        EXPECT_EQ(v.x, 6);
        EXPECT_EQ(v.y, -4);
    }
    vectorFieldPyramidDeinit(field);
}

TEST(RecalculateLevel, OldVectorsChangePelByArithmeticShifts) {
    // A single old vector (-3, 5) at pel 2 re-searched at pel 1 with an
    // enormous thsad: -3 >> 1 = -2, 5 >> 1 = 2.
    TexturedSuper s;
    s.levels = 1;
    s.pel = 1;
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 0, 2, 2, 8, false);
    const Grid oldGrid{16, 16, 0, 0, 2}, newGrid{16, 16, 0, 0, 1};
    VectorFieldPyramid field;
    ASSERT_TRUE(vectorFieldPyramidInit(field, recordFor(s, oldGrid, 8)));
    for (auto &b : field.levels[0].blocks)
        b.vector = BlockVector{-3, 5, 100};
    const Outcome run = recalculate(src, ref, s, newGrid, field, int64_t(1) << 40, 0, 4, 2);
    for (const BlockVector &v : run.vectors) {
        EXPECT_EQ(v.x, -2);
        EXPECT_EQ(v.y, 2);
    }
    // Absurd old vectors are clamped into the bounds instead of wrapping.
    for (auto &b : field.levels[0].blocks)
        b.vector = BlockVector{INT32_MAX, INT32_MIN, INT64_MAX};
    const Outcome clamped = recalculate(src, ref, s, Grid{16, 16, 0, 0, 1}, field, int64_t(1) << 40, 1, 4, 2);
    for (size_t i = 0; i < clamped.vectors.size(); ++i) {
        EXPECT_GT(clamped.vectors[i].x, 0) << i;
        EXPECT_LT(clamped.vectors[i].y, 0) << i;
    }
    vectorFieldPyramidDeinit(field);
}

// Kernels that price every candidate alike: the luma SAD, the SATD and each
// chroma SAD return set values; the source block's luma sum is 1000, every
// reference block's refSum.
struct ScriptedCosts {
    uint32_t sad = 0, satd = 0, chroma = 0, refSum = 0;
    const BlockSearchPlane *plane = nullptr;
    int sadCalls = 0, satdCalls = 0;
};
thread_local ScriptedCosts g_costs;

uint32_t scriptedSad(const uint8_t *, intptr_t, const uint8_t *, intptr_t) {
    ++g_costs.sadCalls;
    return g_costs.sad;
}
uint32_t scriptedSatd(const uint8_t *, intptr_t, const uint8_t *, intptr_t) {
    ++g_costs.satdCalls;
    return g_costs.satd;
}
uint32_t scriptedChromaSad(const uint8_t *, intptr_t, const uint8_t *, intptr_t) { return g_costs.chroma; }
uint32_t scriptedLumaSum(const uint8_t *block, intptr_t) {
    return block == g_costs.plane->srcCopy[0].get() ? 1000 : g_costs.refSum;
}

TEST(RecalculateLevel, ThsadReadsTheModesCost) {
    // The start vector's cost, the mode's luma cost plus the chroma SADs,
    // decides whether a block is searched again; with every candidate
    // priced alike, the search keeps it, and the stored cost is that cost.
    struct Case {
        const char *name;
        int32_t dct;
        uint32_t sad, satd, chroma, refSum;
        int64_t thsad, cost;
        bool searched;
    };
    const Case cases[] = {
        {"plain sad below thsad", 0, 300, 500, 20, 1000, 420, 340, false},
        {"satd above thsad", 5, 300, 500, 20, 1000, 539, 540, true},
        {"satd at thsad", 5, 300, 500, 20, 1000, 540, 540, false},
        {"blend at 8 above thsad", 6, 300, 500, 20, 1000, 420, 440, true},
        {"blend at 8, the kernels swapped", 6, 500, 300, 20, 1000, 420, 440, true},
        {"blend at 8 at thsad", 6, 300, 500, 20, 1000, 440, 440, false},
        {"even mix, gate open", 7, 300, 100, 0, 2000, 250, 200, false},
        {"even mix, gate closed", 7, 300, 100, 0, 1000, 250, 300, true},
        {"even mix, gate open, chroma", 7, 301, 101, 20, 1100, 239, 240, true},
        // dct 8 opens at a difference above 2100 >> 5, dct 10 above 2200 >> 4.
        {"satd-weighted, gate open", 8, 300, 100, 0, 1100, 149, 150, true},
        {"satd-weighted, gate closed", 8, 300, 100, 0, 1060, 300, 300, false},
        {"half blend at 8 at thsad", 9, 100, 60, 0, 1000, 90, 90, false},
        {"half blend at 8 above thsad", 9, 100, 60, 0, 1000, 89, 90, true},
        {"half blend at 8, chroma", 9, 100, 60, 20, 1000, 129, 130, true},
        {"sad-weighted, gate open", 10, 300, 100, 0, 1200, 250, 250, false},
        {"sad-weighted, gate closed", 10, 300, 100, 0, 1100, 299, 300, true},
    };
    TexturedSuper s;
    s.levels = 1;
    s.width = 32;
    s.height = 32;
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
    const Grid g{16, 16, 0, 0, 1};
    VectorFieldPyramid field;
    ASSERT_TRUE(vectorFieldPyramidInit(field, recordFor(s, g, 8)));
    fillOldVectors(field, 1, -1, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPyramid bsp;
        ASSERT_TRUE(blockSearchPyramidInit(bsp, 16, 16, 1, 1, c.chroma ? ANALYSIS_CHROMA : 0, 0, 0, 0, 2, 2, 2, 2,
                                           0, 8));
        BlockSearchPlane &plane = *bsp.planes[0];
        g_costs = ScriptedCosts{c.sad, c.satd, c.chroma, c.refSum, &plane, 0, 0};
        plane.sadKernel = scriptedSad;
        plane.satdKernel = scriptedSatd;
        plane.lumaSumKernel = scriptedLumaSum;
        if (c.chroma)
            plane.sadKernelChroma = scriptedChromaSad;
        std::vector<uint8_t> record(size_t(levelRecordSize(plane.blockCount)));
        LevelRecalculateSettings settings;
        settings.inputVectors = &field;
        settings.srcFrame = src.pyr.frames[0].get();
        settings.refFrame = ref.pyr.frames[0].get();
        settings.levelRecord = record.data();
        settings.searchType = 3;
        settings.searchParam = 1;
        settings.thsad = c.thsad;
        levelRecalculateTable[c.dct * 4](plane, settings);
        // One luma pricing a block, or the ring's eight more.
        const int pricings = std::max(g_costs.sadCalls, g_costs.satdCalls);
        EXPECT_EQ(pricings, plane.blockCount * (c.searched ? 9 : 1));
        EXPECT_EQ(g_costs.sadCalls == 0, c.dct == 5);
        for (const BlockVector &v : plane.vectors)
            EXPECT_TRUE(v.x == 1 && v.y == -1 && v.sad == c.cost) << v.x << ", " << v.y << ", sad " << v.sad;
        g_costs = ScriptedCosts{};
        blockSearchPyramidDeinit(bsp);
    }
    vectorFieldPyramidDeinit(field);
}

} // namespace
} // namespace qn::test
