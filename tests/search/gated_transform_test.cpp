// The adaptive modes transform a reference block only behind an open gate:
// with counting kernels in the plane, every candidate's luma sum is
// followed by its SAD, and by a transformed-block SAD only when its sum and
// the source block's differ by more than their total >> 5 (a pattern point
// that the SAD part of its mix already rules out is not transformed
// either). Level search and re-search, every pel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cost_modes.h"
#include "level_runs.h"
#include "search/luma_gate.h"

namespace qn::test {
namespace {

struct KernelCall {
    enum Kind { SourceSum, ReferenceSum, Sad, TransformedSad } kind;
    int32_t value;
};

struct Counting {
    const BlockSearchPlane *plane = nullptr;
    SadKernel sad = nullptr;
    LumaSumKernel lumaSum = nullptr;
    std::vector<KernelCall> calls;
};
thread_local Counting g_counting;

uint32_t countingSad(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) {
    const bool transformed = src == g_counting.plane->srcDctBlock.get();
    const uint32_t v = g_counting.sad(src, srcPitch, ref, refPitch);
    g_counting.calls.push_back({transformed ? KernelCall::TransformedSad : KernelCall::Sad, int32_t(v)});
    return v;
}

uint32_t countingLumaSum(const uint8_t *block, intptr_t pitch) {
    const bool source = block == g_counting.plane->srcCopy[0].get();
    const uint32_t v = g_counting.lumaSum(block, pitch);
    g_counting.calls.push_back({source ? KernelCall::SourceSum : KernelCall::ReferenceSum, int32_t(v)});
    return v;
}

struct GateCounts {
    int transformed = 0, closed = 0;
};

// Walks the calls: each reference sum, its SAD, then the transformed SAD
// only if the gate opens.
GateCounts checkCalls(const std::vector<KernelCall> &calls) {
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
        if (i + 1 >= calls.size() || calls[i + 1].kind != KernelCall::Sad) {
            ADD_FAILURE() << "call " << i << ": a luma sum without its SAD";
            return counts;
        }
        const bool open = lumaSumsDiffer(source, c.value, 5);
        const bool transformed = i + 2 < calls.size() && calls[i + 2].kind == KernelCall::TransformedSad;
        EXPECT_TRUE(open || !transformed) << "call " << i << ": sums " << source << " and " << c.value;
        counts.transformed += transformed;
        counts.closed += !open;
        i += transformed ? 2 : 1;
    }
    return counts;
}

struct Setting {
    int32_t dct;
    bool recalculate;
    LevelSetting level;
};

TEST(GatedTransform, OnlyOpenGatesTransformTheReference) {
    const Setting settings[] = {
        {3, false, {1, 4, 2, 1, 3}}, {3, false, {2, 5, 2, 0, -2}}, {4, false, {4, 2, 2, 0, 0}},
        {4, false, {2, 3, 2, 1, -1}}, {3, true, {2, 5, 2, 0, 0}},   {4, true, {4, 4, 2, 0, 0}},
        {4, true, {1, 6, 3, 0, 0}},
    };
    for (const Setting &k : settings) {
        const LevelSetting &g = k.level;
        SCOPED_TRACE(testing::Message() << "dct " << k.dct << (k.recalculate ? " re-search" : " search") << " pel "
                                        << g.pel << " type " << g.searchType);
        // A step about as large as the gate allows: some open, some not.
        const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 6);
        const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
        const int bw = 8, bh = 8, bx = 12, by = 8;
        BlockDct transform{};
        ASSERT_TRUE(blockDctInit(&transform, bw, bh, 8, 1));
        BlockSearchPyramid bsp;
        ASSERT_TRUE(blockSearchPyramidInit(bsp, bw, bh, 2, g.pel, ANALYSIS_CHROMA | ANALYSIS_OPT, 0, 0, 0, bx, by, 2,
                                           2, 0, 8));
        BlockSearchPlane &plane = *bsp.planes[0];
        g_counting = Counting{&plane, plane.sadKernel, plane.lumaSumKernel, {}};
        plane.sadKernel = countingSad;
        plane.lumaSumKernel = countingLumaSum;
        std::vector<uint8_t> record(size_t(levelRecordSize(plane.blockCount)));
        const int column = k.dct * 4 + plane.pelShift;
        if (k.recalculate) {
            VectorFieldPyramid field;
            ASSERT_TRUE(vectorFieldPyramidInit(field, oneLevelRecord(s, bw, bh, bx, by, 8, 2, 2)));
            field.valid = 1;
            LevelRecalculateSettings settings;
            settings.inputVectors = &field;
            settings.srcFrame = src.pyr.frames[0].get();
            settings.refFrame = ref.pyr.frames[0].get();
            settings.levelRecord = record.data();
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
            int32_t mean = 0;
            levelSearchTable[column](plane, busyLevelSettings(src, ref, g, record.data(), &transform, &mean));
        }
        const GateCounts counts = checkCalls(g_counting.calls);
        EXPECT_GT(counts.transformed, 0);
        EXPECT_GT(counts.closed, 0);
        g_counting = Counting{};
        blockSearchPyramidDeinit(bsp);
        blockDctDeinit(&transform);
    }
}

} // namespace
} // namespace qn::test
