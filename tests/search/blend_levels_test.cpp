// The blends (dct 2 and 6) against the modes they stand between: at weight
// 0 a level searches as dct 0 does, at weight 16 as dct 1 (or 5) does,
// vector for vector and byte for byte; the coarsest level always takes
// weight 0, and below it a large brightness change prices every block as
// dct 1 (or 5). The weight is the coarsest level's mean luma change.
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
    LevelRun run;
    run.record.assign(size_t(levelRecordSize(plane.blockCount)), 0);
    scatterPredictions(plane, g.pel);
    const LevelSearchSettings settings = busyLevelSettings(src, ref, g, run.record.data(), &transform, &mean);
    levelSearchTable[dct * 4 + plane.pelShift](plane, settings);
    run.weight = plane.dctBlendWeight;
    blockSearchPyramidDeinit(bsp);
    blockDctDeinit(&transform);
    return run;
}

// A blend mode and the mode it takes at weight 16.
struct Blend {
    int32_t dct, full;
};
constexpr Blend kBlends[] = {{2, 1}, {6, 5}};

TEST(BlendLevels, WeightZeroSearchesAsDct0AndSixteenAsTheFullCost) {
    const Setting settings[] = {
        {1, 4, 2, 1, 3}, {2, 5, 2, 0, -2}, {4, 2, 2, 0, 0}, {2, 3, 2, 1, -1}, {1, 1, 3, 0, 2}, {2, 6, 3, 0, 1},
    };
    for (const Blend &blend : kBlends) {
        for (const Setting &g : settings) {
            SCOPED_TRACE(testing::Message() << "dct " << blend.dct << " pel " << g.pel << " search " << g.searchType);
            const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 3);
            const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
            const LevelRun sad = searchFinest(src, ref, g, 0, 0);
            const LevelRun light = searchFinest(src, ref, g, blend.dct, -63); // |mean| below the area of 64
            EXPECT_EQ(light.weight, 0);
            EXPECT_TRUE(light.record == sad.record);
            const LevelRun fullOnly = searchFinest(src, ref, g, blend.full, 0);
            const LevelRun heavy = searchFinest(src, ref, g, blend.dct, 16 * 64);
            EXPECT_EQ(heavy.weight, 16);
            EXPECT_TRUE(heavy.record == fullOnly.record);
            // The weights between them give searches of their own.
            EXPECT_FALSE(fullOnly.record == sad.record);
        }
    }
}

TEST(BlendLevels, CoarsestLevelAtWeightZeroFinerLevelsByTheBrightnessChange) {
    // The reference is 20 code values brighter: the coarsest level is
    // searched as dct 0 searches it, level 0 (mean change 20 or more per
    // sample) at weight 16, where every stored cost is the full cost (dct 1
    // or 5) of its vector plus the chroma SADs.
    const TexturedSuper s = movingTexture(2, 2, -1, 20);
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
    const int bw = 8, bh = 8, bx = 12, by = 8;
    BlockDct transform{};
    ASSERT_TRUE(blockDctInit(&transform, bw, bh, 8, 0));
    for (const Blend &blend : kBlends) {
        SCOPED_TRACE(testing::Message() << "dct " << blend.dct);
        std::vector<uint8_t> blobs[2];
        BlockSearchPyramid pyramids[2];
        for (int k = 0; k < 2; ++k) {
            BlockSearchPyramid &bsp = pyramids[k];
            ASSERT_TRUE(blockSearchPyramidInit(bsp, bw, bh, 2, s.pel, ANALYSIS_CHROMA, 0, 0, 0, bx, by, 2, 2, 0, 8));
            blobs[k].assign(size_t(vectorsBlobSize(bsp)), 0);
            searchAllLevels(bsp, src.pyr, ref.pyr, 4, 2, 2, 400, 1200, 50, 0, 1, blobs[k].data(), 0, &transform,
                            k ? blend.dct : 0, 0, 0, INT64_MAX / 4, 0, 1, 0, 4);
        }
        const size_t coarsestEnd = 8 + size_t(levelRecordSize(pyramids[0].planes[1]->blockCount));
        EXPECT_TRUE(std::equal(blobs[0].begin(), blobs[0].begin() + ptrdiff_t(coarsestEnd), blobs[1].begin()));
        EXPECT_EQ(pyramids[1].planes[1]->dctBlendWeight, 0);
        EXPECT_EQ(pyramids[1].planes[0]->dctBlendWeight, 16);
        const SuperFrame &sf = *src.pyr.frames[0], &rf = *ref.pyr.frames[0];
        const SuperPlane &sl = *sf.planes[0], &rl = *rf.planes[0];
        for (int r = 0; r < by; ++r) {
            for (int c = 0; c < bx; ++c) {
                const BlockVector v = readBlockVector(blobs[1].data() + coarsestEnd + 4 + 16 * size_t(c + bx * r));
                const int px = sl.hpad + c * bw, py = sl.vpad + r * bh;
                int64_t cost = referenceLumaCost(blend.full, 0, &transform, gather(sl, px * 2, py * 2, bw, bh),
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
    }
    blockDctDeinit(&transform);
}

// The coarsest level's luma sums, scripted: every block's source sum 20000,
// its reference's 20000 + the block's delta.
struct ScriptedSums {
    const BlockSearchPlane *plane = nullptr;
    const int32_t *deltas = nullptr;
    int32_t calls = 0;
};
thread_local ScriptedSums g_sums;

uint32_t scriptedLumaSum(const uint8_t *block, intptr_t) {
    if (block == g_sums.plane->srcCopy[0].get())
        return 20000;
    return uint32_t(20000 + g_sums.deltas[g_sums.calls++]);
}

TEST(BlendLevels, TheCoarsestLevelsMeanLumaChangeSetsTheWeight) {
    // A coarsest level of 12 blocks of 8 x 8: its luma changes summed to
    // -6000 give a mean of -500, weight 7; 14000 give 1166, weight 16 (not
    // 18); -767 give -63 (truncated toward zero), weight 0.
    const struct {
        int32_t sum, weight;
    } cases[] = {{-6000, 7}, {14000, 16}, {-767, 0}};
    TexturedSuper s = movingTexture(1, 1, 0, 0);
    s.width = 64;
    s.height = 48;
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "sum " << k.sum);
        int32_t deltas[12];
        for (int32_t &d : deltas)
            d = k.sum / 12;
        deltas[5] += k.sum % 12;
        BlockSearchPyramid bsp;
        ASSERT_TRUE(blockSearchPyramidInit(bsp, 8, 8, 2, 1, ANALYSIS_CHROMA, 0, 0, 0, 8, 6, 2, 2, 0, 8));
        BlockSearchPlane &coarsest = *bsp.planes[1];
        ASSERT_EQ(coarsest.blockCount, 12);
        g_sums = ScriptedSums{&coarsest, deltas, 0};
        coarsest.lumaSumKernel = scriptedLumaSum;
        std::vector<uint8_t> blob(size_t(vectorsBlobSize(bsp)));
        searchAllLevels(bsp, src.pyr, ref.pyr, 4, 2, 2, 400, 1200, 50, 0, 1, blob.data(), 0, nullptr, 6, 0, 0,
                        INT64_MAX / 4, 0, 1, 0, 4);
        EXPECT_EQ(g_sums.calls, 12);
        EXPECT_EQ(coarsest.dctBlendWeight, 0);
        EXPECT_EQ(coarsest.lumaDeltaSum, k.sum);
        EXPECT_EQ(bsp.planes[0]->dctBlendWeight, k.weight);
        g_sums = ScriptedSums{};
        blockSearchPyramidDeinit(bsp);
    }
}

} // namespace
} // namespace qn::test
