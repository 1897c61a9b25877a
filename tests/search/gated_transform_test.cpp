// The dear part of a cost runs only where the mode asks for it: with
// counting kernels in the plane, every candidate's luma sum is followed by
// its SAD, and by a transformed-block SAD (dct 3 and 4) or a SATD of the
// same block (dct 7) only when its sum and the source block's differ by
// more than their total >> 5 (a pattern point that the SAD part of its mix
// already rules out is not priced further either); dct 5 takes the SATD
// alone and never a luma SAD; dct 6 follows each SAD by the same block's
// SATD exactly when its weight is above 0. Level search and re-search,
// every pel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "analysis/vector_field.h"
#include "cost_modes.h"
#include "level_runs.h"
#include "search/luma_gate.h"
#include "textured_super.h"

namespace qn::test {
namespace {

struct KernelCall {
    enum Kind { SourceSum, ReferenceSum, Sad, TransformedSad, Satd } kind;
    int32_t value;
    const uint8_t *block; // the second (reference) block
};

struct Counting {
    const BlockSearchPlane *plane = nullptr;
    SadKernel sad = nullptr;
    LumaSumKernel lumaSum = nullptr;
    SatdKernel satd = nullptr;
    std::vector<KernelCall> calls;
};
thread_local Counting g_counting;

uint32_t countingSad(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) {
    const bool transformed = src == g_counting.plane->srcDctBlock.get();
    const uint32_t v = g_counting.sad(src, srcPitch, ref, refPitch);
    g_counting.calls.push_back({transformed ? KernelCall::TransformedSad : KernelCall::Sad, int32_t(v), ref});
    return v;
}

uint32_t countingLumaSum(const uint8_t *block, intptr_t pitch) {
    const bool source = block == g_counting.plane->srcCopy[0].get();
    const uint32_t v = g_counting.lumaSum(block, pitch);
    g_counting.calls.push_back({source ? KernelCall::SourceSum : KernelCall::ReferenceSum, int32_t(v), block});
    return v;
}

uint32_t countingSatd(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) {
    const uint32_t v = g_counting.satd(src, srcPitch, ref, refPitch);
    g_counting.calls.push_back({KernelCall::Satd, int32_t(v), ref});
    return v;
}

struct GateCounts {
    int dear = 0, closed = 0;
};

// The gated modes: each reference sum, its SAD, then the dear call only if
// the gate opens.
GateCounts checkGatedCalls(const std::vector<KernelCall> &calls, KernelCall::Kind dear) {
    GateCounts counts;
    int32_t source = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        const KernelCall &c = calls[i];
        if (c.kind == KernelCall::SourceSum) {
            source = c.value;
            continue;
        }
        if (c.kind != KernelCall::ReferenceSum) {
            ADD_FAILURE() << "call " << i << " (" << int(c.kind) << ") follows no luma sum";
            return counts;
        }
        EXPECT_GE(source, 0) << "call " << i << ": a candidate before the block's source sum";
        if (i + 1 >= calls.size() || calls[i + 1].kind != KernelCall::Sad || calls[i + 1].block != c.block) {
            ADD_FAILURE() << "call " << i << ": a luma sum without its SAD";
            return counts;
        }
        const bool open = lumaSumsDiffer(source, c.value, 5);
        const bool priced = i + 2 < calls.size() && calls[i + 2].kind == dear;
        EXPECT_TRUE(open || !priced) << "call " << i << ": sums " << source << " and " << c.value;
        if (priced && dear == KernelCall::Satd) {
            EXPECT_EQ(calls[i + 2].block, c.block) << "call " << i;
        }
        counts.dear += priced;
        counts.closed += !open;
        i += priced ? 2 : 1;
    }
    return counts;
}

// dct 5 and 6 (the luma sums of a coarsest level's brightness measurement
// aside): dct 5 SATDs only; dct 6 SADs, each followed by the same block's
// SATD exactly when the weight is above 0. closed counts the SADs alone.
GateCounts checkSatdCalls(const std::vector<KernelCall> &calls, int32_t dct, int32_t weight) {
    GateCounts counts;
    for (size_t i = 0; i < calls.size(); ++i) {
        const KernelCall &c = calls[i];
        if (c.kind == KernelCall::SourceSum || c.kind == KernelCall::ReferenceSum)
            continue;
        if (dct == 5) {
            EXPECT_EQ(c.kind, KernelCall::Satd) << "call " << i;
            counts.dear += c.kind == KernelCall::Satd;
            continue;
        }
        if (c.kind != KernelCall::Sad) {
            ADD_FAILURE() << "call " << i << " (" << int(c.kind) << ") follows no SAD";
            return counts;
        }
        const bool priced = i + 1 < calls.size() && calls[i + 1].kind == KernelCall::Satd;
        EXPECT_EQ(priced, weight > 0) << "call " << i;
        if (priced) {
            EXPECT_EQ(calls[i + 1].block, c.block) << "call " << i;
        }
        counts.dear += priced;
        counts.closed += !priced;
        i += priced ? 1 : 0;
    }
    return counts;
}

struct Setting {
    int32_t dct;
    bool recalculate;
    int pel, searchType, searchParam, tryMany, badrange;
    int32_t meanLumaDelta = 0; // level search: as the coarsest level left it
};

struct CountedRun {
    std::vector<uint8_t> record;
    int32_t weight;
};

// Level 0 of a pyramid of the given levels searched (or re-searched) on
// frames 6 code values apart (about as much as the gate allows: some gates
// open, some not), the kernels' calls left in g_counting.calls.
CountedRun runCounted(const Setting &g, int levels) {
    const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 6);
    const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
    const int bw = 8, bh = 8, bx = 12, by = 8;
    BlockDct transform{};
    EXPECT_TRUE(blockDctInit(&transform, bw, bh, 8, 1));
    BlockSearchPyramid bsp;
    EXPECT_TRUE(blockSearchPyramidInit(bsp, bw, bh, levels, g.pel, ANALYSIS_CHROMA | ANALYSIS_OPT, 0, 0, 0, bx, by,
                                       2, 2, 0, 8));
    BlockSearchPlane &plane = *bsp.planes[0];
    g_counting = Counting{&plane, plane.sadKernel, plane.lumaSumKernel, plane.satdKernel, {}};
    plane.sadKernel = countingSad;
    plane.lumaSumKernel = countingLumaSum;
    plane.satdKernel = countingSatd;
    CountedRun run;
    run.record.assign(size_t(levelRecordSize(plane.blockCount)), 0);
    const int column = g.dct * 4 + plane.pelShift;
    if (g.recalculate) {
        const MVAnalysisData r = oneLevelRecord(s, bw, bh, bx, by, 8, 2, 2);
        VectorFieldPyramid field;
        EXPECT_TRUE(vectorFieldPyramidInit(field, r));
        field.valid = 1;
        LevelRecalculateSettings settings;
        settings.inputVectors = &field;
        settings.srcFrame = src.pyr.frames[0].get();
        settings.refFrame = ref.pyr.frames[0].get();
        settings.levelRecord = run.record.data();
        settings.searchType = g.searchType;
        settings.searchParam = g.searchParam;
        settings.lambda = 400;
        settings.pnew = 30;
        settings.thsad = 100;
        settings.dct = &transform;
        settings.smooth = 1;
        settings.meander = 1;
        levelRecalculateTable[column](plane, settings);
        vectorFieldPyramidDeinit(field);
    } else {
        scatterPredictions(plane, g.pel);
        int32_t mean = g.meanLumaDelta;
        const LevelSearchSettings settings =
            busyLevelSettings(src, ref, LevelSetting{g.pel, g.searchType, g.searchParam, g.tryMany, g.badrange},
                              run.record.data(), &transform, &mean);
        levelSearchTable[column](plane, settings);
    }
    run.weight = plane.dctBlendWeight;
    blockSearchPyramidDeinit(bsp);
    blockDctDeinit(&transform);
    return run;
}

TEST(GatedTransform, OnlyOpenGatesTransformTheReference) {
    const Setting settings[] = {
        {3, false, 1, 4, 2, 1, 3}, {3, false, 2, 5, 2, 0, -2}, {4, false, 4, 2, 2, 0, 0}, {4, false, 2, 3, 2, 1, -1},
        {3, true, 2, 5, 2, 0, 0},  {4, true, 4, 4, 2, 0, 0},   {4, true, 1, 6, 3, 0, 0},
    };
    for (const Setting &g : settings) {
        SCOPED_TRACE(testing::Message() << "dct " << g.dct << (g.recalculate ? " re-search" : " search") << " pel "
                                        << g.pel << " type " << g.searchType);
        runCounted(g, 2);
        const GateCounts counts = checkGatedCalls(g_counting.calls, KernelCall::TransformedSad);
        EXPECT_GT(counts.dear, 0);
        EXPECT_GT(counts.closed, 0);
        g_counting = Counting{};
    }
}

TEST(GatedTransform, SatdOnlyWhereTheWeightOrTheGateAsks) {
    const Setting settings[] = {
        {5, false, 1, 4, 2, 1, 3},
        {5, false, 4, 5, 2, 0, -2},
        {5, true, 2, 2, 2, 0, 0},
        {6, false, 2, 4, 2, 0, 2, -7 * 64}, // weight 7
        {6, false, 1, 5, 2, 1, -1, 63},     // weight 0
        {6, false, 4, 3, 2, 0, 0, 40 * 64}, // weight 16
        {6, true, 2, 6, 3, 0, 0},           // weight 8
        {6, true, 4, 1, 2, 0, 0},
        {7, false, 1, 4, 2, 1, 3},
        {7, false, 2, 5, 2, 0, -2, 16 * 64}, // no weight reaches the gated mix
        {7, false, 4, 2, 2, 0, 0},
        {7, true, 2, 4, 2, 0, 0},
        {7, true, 1, 7, 3, 0, 0},
    };
    for (const Setting &g : settings) {
        SCOPED_TRACE(testing::Message() << "dct " << g.dct << (g.recalculate ? " re-search" : " search") << " pel "
                                        << g.pel << " type " << g.searchType << " mean " << g.meanLumaDelta);
        const CountedRun run = runCounted(g, 2);
        if (g.dct == 7) {
            const GateCounts counts = checkGatedCalls(g_counting.calls, KernelCall::Satd);
            EXPECT_GT(counts.dear, 0);
            EXPECT_GT(counts.closed, 0);
        } else {
            const GateCounts counts = checkSatdCalls(g_counting.calls, g.dct, run.weight);
            EXPECT_EQ(counts.dear > 0, g.dct == 5 || run.weight > 0);
            EXPECT_EQ(counts.closed > 0, g.dct == 6 && run.weight == 0);
        }
        g_counting = Counting{};
    }
}

TEST(GatedTransform, OneLevelBlendSearchesAsDct0WithoutSatd) {
    // A single level is the coarsest: the blend weight is 0 throughout.
    for (int pel : {1, 2, 4}) {
        for (int type : {3, 4, 5}) {
            SCOPED_TRACE(testing::Message() << "pel " << pel << " type " << type);
            const CountedRun sad = runCounted(Setting{0, false, pel, type, 2, 0, 2}, 1);
            const CountedRun blend = runCounted(Setting{6, false, pel, type, 2, 0, 2}, 1);
            EXPECT_EQ(blend.weight, 0);
            EXPECT_TRUE(blend.record == sad.record);
            const GateCounts counts = checkSatdCalls(g_counting.calls, 6, 0);
            EXPECT_EQ(counts.dear, 0);
            EXPECT_GT(counts.closed, 0);
            g_counting = Counting{};
        }
    }
}

} // namespace
} // namespace qn::test
