// The blend of dct 2 against the modes it stands between: at weight 0 a
// level searches as dct 0 does, at weight 16 as dct 1 does, vector for
// vector and byte for byte; the coarsest level always takes weight 0, and
// below it a large brightness change prices every block as dct 1.
#include <gtest/gtest.h>

#include <vector>

#include "cost_modes.h"
#include "level_runs.h"
#include "textured_super.h"

namespace qn::test {
namespace {

struct LevelRun {
    std::vector<uint8_t> record;
    int32_t weight;
};

using Setting = LevelSetting;

// Level 0 of a two-level pyramid searched with the dct mode and mean, from
// predictions that scatter around the shift.
LevelRun searchFinest(const MemorySuper &src, const MemorySuper &ref, const Setting &g, int32_t dct, int32_t mean) {
    const int bw = 8, bh = 8, bx = 12, by = 8;
    BlockDct transform{};
    EXPECT_TRUE(blockDctInit(&transform, bw, bh, 8, 1));
    BlockSearchPyramid bsp;
    EXPECT_TRUE(blockSearchPyramidInit(bsp, bw, bh, 2, g.pel, ANALYSIS_CHROMA | ANALYSIS_OPT, 0, 0, 0, bx, by, 2, 2,
                                       0, 8));
    BlockSearchPlane &plane = *bsp.planes[0];
    scatterPredictions(plane, g.pel);
    LevelRun run;
    run.record.assign(size_t(levelRecordSize(plane.blockCount)), 0);
    const LevelSearchSettings settings = busyLevelSettings(src, ref, g, run.record.data(), &transform, &mean);
    levelSearchTable[dct * 4 + plane.pelShift](plane, settings);
    run.weight = plane.dctBlendWeight;
    blockSearchPyramidDeinit(bsp);
    blockDctDeinit(&transform);
    return run;
}

TEST(BlendLevels, WeightZeroSearchesAsDct0AndSixteenAsDct1) {
    const Setting settings[] = {
        {1, 4, 2, 1, 3}, {2, 5, 2, 0, -2}, {4, 2, 2, 0, 0}, {2, 3, 2, 1, -1}, {1, 1, 3, 0, 2}, {2, 6, 3, 0, 1},
    };
    for (const Setting &g : settings) {
        SCOPED_TRACE(testing::Message() << "pel " << g.pel << " search " << g.searchType);
        const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 3);
        const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
        const LevelRun sad = searchFinest(src, ref, g, 0, 0);
        const LevelRun light = searchFinest(src, ref, g, 2, -63); // |mean| below the area of 64
        EXPECT_EQ(light.weight, 0);
        EXPECT_TRUE(light.record == sad.record);
        const LevelRun dctOnly = searchFinest(src, ref, g, 1, 0);
        const LevelRun heavy = searchFinest(src, ref, g, 2, 16 * 64);
        EXPECT_EQ(heavy.weight, 16);
        EXPECT_TRUE(heavy.record == dctOnly.record);
        // The weights between them give searches of their own.
        EXPECT_FALSE(dctOnly.record == sad.record);
    }
}

TEST(BlendLevels, CoarsestLevelAtWeightZeroFinerLevelsByTheBrightnessChange) {
    // The reference is 20 code values brighter: the coarsest level is
    // searched as dct 0 searches it, level 0 (mean change 20 or more per
    // sample) at weight 16, where every stored cost is the dct 1 cost of its
    // vector plus the chroma SADs.
    const TexturedSuper s = movingTexture(2, 2, -1, 20);
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
    const int bw = 8, bh = 8, bx = 12, by = 8;
    BlockDct transform{};
    ASSERT_TRUE(blockDctInit(&transform, bw, bh, 8, 0));
    std::vector<uint8_t> blobs[3];
    BlockSearchPyramid pyramids[3];
    for (int32_t dct : {0, 2}) {
        BlockSearchPyramid &bsp = pyramids[dct];
        ASSERT_TRUE(blockSearchPyramidInit(bsp, bw, bh, 2, s.pel, ANALYSIS_CHROMA, 0, 0, 0, bx, by, 2, 2, 0, 8));
        blobs[dct].assign(size_t(vectorsBlobSize(bsp)), 0);
        searchAllLevels(bsp, src.pyr, ref.pyr, 4, 2, 2, 400, 1200, 50, 0, 1, blobs[dct].data(), 0, &transform, dct,
                        0, 0, INT64_MAX / 4, 0, 1, 0, 4);
    }
    const size_t coarsestEnd = 8 + size_t(levelRecordSize(pyramids[0].planes[1]->blockCount));
    EXPECT_TRUE(std::equal(blobs[0].begin(), blobs[0].begin() + ptrdiff_t(coarsestEnd), blobs[2].begin()));
    EXPECT_EQ(pyramids[2].planes[1]->dctBlendWeight, 0);
    BlockSearchPlane &finest = *pyramids[2].planes[0];
    EXPECT_EQ(finest.dctBlendWeight, 16);
    const SuperFrame &sf = *src.pyr.frames[0], &rf = *ref.pyr.frames[0];
    const SuperPlane &sl = *sf.planes[0], &rl = *rf.planes[0];
    for (int r = 0; r < by; ++r) {
        for (int c = 0; c < bx; ++c) {
            const BlockVector v = readBlockVector(blobs[2].data() + coarsestEnd + 4 + 16 * size_t(c + bx * r));
            const int px = sl.hpad + c * bw, py = sl.vpad + r * bh;
            int64_t cost = referenceLumaCost(1, 0, &transform, gather(sl, px * 2, py * 2, bw, bh),
                                             gather(rl, px * 2 + v.x, py * 2 + v.y, bw, bh));
            const int pxc = sf.planes[1]->hpad + c * bw / 2, pyc = sf.planes[1]->vpad + r * bh / 2;
            for (int p = 1; p < 3; ++p)
                cost += blockSad(*sf.planes[p], pxc, pyc, *rf.planes[p], pxc * 2 + v.x / 2, pyc * 2 + v.y / 2,
                                 bw / 2, bh / 2);
            EXPECT_EQ(v.sad, cost) << "block " << c << ", " << r;
        }
    }
    for (auto &p : pyramids)
        blockSearchPyramidDeinit(p);
    blockDctDeinit(&transform);
}

} // namespace
} // namespace qn::test
