// The level drivers built for known kernels: chosen only where the plane's
// kernels are the ones they call directly, and searching and re-searching
// vector for vector and byte for byte as the table's drivers do with the
// same kernels through the plane's pointers.
#include <gtest/gtest.h>

#include <vector>

#include "CPU/cpu.h"
#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "kernels/x86/sad_sse2_body.h"
#include "level_runs.h"
#include "textured_super.h"

namespace qn::test {
namespace {

// Stands in for a luma kernel by its address alone: the test that installs it picks drivers but
// runs none, so the 7 is never summed into a cost.
uint32_t otherSad(const uint8_t *, intptr_t, const uint8_t *, intptr_t) { return 7; }

// Rows fill this by position, so a new field or a changed order must be carried into every row of
// the table below.
struct PlaneCase {
    const char *name;
    int32_t bw, bh, pel, flags, bits, chromaRatio, dct;
    uint32_t cpuFeatures;
    bool scripted; // the luma kernel replaced after set-up, as tests do
    bool fixed;    // a driver with direct kernel calls is expected
};

// Both choosers, for the search and for the re-search, must give the same verdict on a plane. A
// driver with direct calls ignores the plane's pointers, so choosing one for a plane with other
// kernels would silently change its costs.
TEST(FixedKernels, ChosenOnlyForThePlanesOwnKernels) {
    constexpr int32_t chroma = ANALYSIS_CHROMA, opt = ANALYSIS_OPT;
    // The refused rows sit close to accepted ones: 16x16 is taken with AVX2 and refused without
    // it, and 8x8 is taken at chroma ratio 2 (4x4 chroma blocks) but refused at ratio 1, where the
    // chroma blocks are 8x8 too.
    const PlaneCase cases[] = {
        {"8x8 vector kernels with chroma", 8, 8, 2, chroma | opt, 8, 2, 0, 0, false, true},
        {"8x8 vector kernels without chroma", 8, 8, 1, opt, 8, 2, 0, 0, false, true},
        {"8x8 vector kernels pel 4", 8, 8, 4, chroma | opt, 8, 2, 0, CPU_FEATURE_AVX2, false, true},
        {"16x16 AVX2 kernels", 16, 16, 2, chroma | opt, 8, 2, 0, CPU_FEATURE_AVX2, false, true},
        {"16x16 without AVX2", 16, 16, 2, chroma | opt, 8, 2, 0, 0, false, false},
        {"portable kernels (opt 0)", 8, 8, 2, chroma, 8, 2, 0, CPU_FEATURE_AVX2, false, false},
        {"another cost mode", 8, 8, 2, chroma | opt, 8, 2, 1, 0, false, false},
        {"16-bit samples", 8, 8, 2, chroma | opt, 16, 2, 0, CPU_FEATURE_AVX2, false, false},
        {"another block size", 8, 4, 2, chroma | opt, 8, 2, 0, CPU_FEATURE_AVX2, false, false},
        {"4:4:4 chroma of 8x8", 8, 8, 2, chroma | opt, 8, 1, 0, 0, false, false},
        {"a kernel swapped in", 8, 8, 2, chroma | opt, 8, 2, 0, 0, true, false},
    };
    for (const PlaneCase &c : cases) {
        SCOPED_TRACE(c.name);
        BlockSearchPlane plane;
        ASSERT_TRUE(blockSearchPlaneInit(plane, 4, 4, c.bw, c.bh, c.pel, 0, c.flags, c.cpuFeatures, 0, 0, c.chromaRatio,
                                         c.chromaRatio, c.bits));
        // The swap has to come after the init, which fills in the kernel pointers, and before the
        // choice, which must notice it.
        if (c.scripted)
            plane.sadKernel = otherSad;
        // The tables hold four entries per dct mode, indexed within the mode by pelShift: the row
        // for dct 1 starts at entry 4.
        const size_t entry = size_t(c.dct) * 4 + size_t(plane.pelShift);
        const LevelSearchFn search = levelSearchFor(plane, c.dct);
        const LevelRecalculateFn recalculate = levelRecalculateFor(plane, c.dct);
        // Null is ruled out first, because a null pointer also differs from the table's entry and
        // would pass as a fixed driver below.
        ASSERT_NE(search, nullptr);
        ASSERT_NE(recalculate, nullptr);
        // A refused plane must get exactly the table's entry for its mode and pel, not merely some
        // working driver.
        EXPECT_EQ(search != levelSearchTable[entry], c.fixed);
        EXPECT_EQ(recalculate != levelRecalculateTable[entry], c.fixed);
        blockSearchPlaneDeinit(plane);
    }
    // Modes just below and just past the table's rows give null rather than an entry read from
    // outside the table.
    BlockSearchPlane plane;
    ASSERT_TRUE(blockSearchPlaneInit(plane, 4, 4, 8, 8, 1, 0, ANALYSIS_OPT, 0, 0, 0, 2, 2, 8));
    EXPECT_EQ(levelSearchFor(plane, -1), nullptr);
    EXPECT_EQ(levelSearchFor(plane, kLevelTableRows), nullptr);
    blockSearchPlaneDeinit(plane);
}

// The chroma pair bodies against two calls of the portable kernel, on
// random and extreme blocks, with the reference rows at odd pitches and
// offsets.
TEST(FixedKernels, ChromaPairsSumBothPortableSads) {
    struct PairCase {
        const char *name;
        int w;
        // There is no source pitch: the source blocks are packed, rows of w bytes end to end,
        // which is why the portable kernel is given c.w as its source pitch.
        uint32_t (*pair)(const uint8_t *, const uint8_t *, intptr_t, const uint8_t *, const uint8_t *, intptr_t);
        SadKernel portable;
    };
    const PairCase cases[] = {
        {"4x4", 4, sse2::sad4x4PackedPair, sad4x4u8},
        {"8x8", 8, sse2::sadU8PackedPair<8, 8>, sad8x8u8},
    };
    // The fixed seed makes a failure repeatable. The generator returns the top byte of its state,
    // since the low bits of a power-of-two congruential generator repeat after short periods.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(seed >> 24);
    };
    for (const PairCase &c : cases) {
        for (int fill = 0; fill < 3; ++fill) { // random, source all 255 against 0, source 0 against 255
            for (const intptr_t pitchU : {intptr_t(c.w), intptr_t(37), intptr_t(64)}) {
                SCOPED_TRACE(testing::Message() << c.name << " fill " << fill << " pitch " << pitchU);
                // The two planes get different pitches, 8 and 11 for instance, so a body that
                // steps V by U's pitch shows up on the random fill.
                const intptr_t pitchV = pitchU + 3;
                std::vector<uint8_t> srcU(size_t(c.w * c.w) + 16), srcV(size_t(c.w * c.w) + 16);
                // The 16 spare bytes make room for the shifted starts below: at w 8 and pitch 8
                // the U block begins at byte 1 and ends one byte past the 64 that its rows take
                // up.
                std::vector<uint8_t> refU(size_t(pitchU * c.w) + 16), refV(size_t(pitchV * c.w) + 16);
                for (auto *b : {&srcU, &srcV})
                    for (auto &v : *b)
                        v = fill == 0 ? next() : fill == 1 ? 255 : 0;
                for (auto *b : {&refU, &refV})
                    for (auto &v : *b)
                        v = fill == 0 ? next() : fill == 1 ? 0 : 255;
                const uint8_t *ru = refU.data() + 1, *rv = refV.data() + 3;
                const uint32_t expected =
                    c.portable(srcU.data(), c.w, ru, pitchU) + c.portable(srcV.data(), c.w, rv, pitchV);
                EXPECT_EQ(c.pair(srcU.data(), ru, pitchU, srcV.data(), rv, pitchV), expected);
                // On the extreme fills every byte differs by 255, so the total is known without
                // any kernel: 2 * 8 * 8 * 255 = 32640 for 8x8 and 8160 for 4x4. This checks the
                // portable sum itself, not just the agreement.
                if (fill != 0) {
                    EXPECT_EQ(expected, uint32_t(2 * c.w * c.w * 255));
                }
            }
        }
    }
}

// What a run leaves behind, copied out so that it outlives the pyramid. A re-search leaves
// meanLumaDelta at 0.
struct LevelOutcome {
    std::vector<uint8_t> record;
    std::vector<BlockVector> vectors;
    int32_t meanLumaDelta = 0;
};

// The block sizes with drivers of their own, with the features their
// kernels need.
struct Size {
    int32_t bw, bh, bx, by;
    uint32_t cpuFeatures;
};

std::vector<Size> sizesToRun() {
    // Both sizes tile the 96 x 64 frame without overlap: 12 x 8 blocks of 8 and 6 x 4 blocks of
    // 16.
    std::vector<Size> sizes = {{8, 8, 12, 8, 0}};
    // These drivers are really executed, so the processor has to support AVX2. The choice test
    // above can pass the flag freely because it only compares pointers.
    if (detectCpuFeatures() & CPU_FEATURE_AVX2)
        sizes.push_back({16, 16, 6, 4, CPU_FEATURE_AVX2});
    return sizes;
}

// Level 0 of a two-level pyramid over the 96 x 64 frames, searched by the
// table's driver or by the one levelSearchFor picks.
LevelOutcome searchLevel(const MemorySuper &src, const MemorySuper &ref, const LevelSetting &g, const Size &z,
                         int32_t flags, bool viaTable) {
    BlockSearchPyramid bsp;
    // ANALYSIS_OPT is added here for every run, since without it the portable kernels are set and
    // no fixed driver would be chosen.
    EXPECT_TRUE(blockSearchPyramidInit(bsp, z.bw, z.bh, 2, g.pel, flags | ANALYSIS_OPT, z.cpuFeatures, 0, 0, z.bx, z.by,
                                       2, 2, 0, 8));
    BlockSearchPlane &plane = *bsp.planes[0];
    LevelOutcome run;
    run.record.assign(size_t(levelRecordSize(plane.blockCount)), 0);
    scatterPredictions(plane, g.pel);
    // The settings keep pointers into run, so its record must be sized before this and not resized
    // until the driver returns. Mode 0 transforms no blocks, hence the null transform.
    LevelSearchSettings settings = busyLevelSettings(src, ref, g, run.record.data(), nullptr, &run.meanLumaDelta);
    const LevelSearchFn fn = viaTable ? levelSearchTable[plane.pelShift] : levelSearchFor(plane, 0);
    // Guards the comparison itself: if the chooser fell back to the table, the test would compare
    // a driver with itself and pass.
    EXPECT_EQ(fn != levelSearchTable[plane.pelShift], !viaTable);
    fn(plane, settings);
    run.vectors = plane.vectors;
    blockSearchPyramidDeinit(bsp);
    return run;
}

LevelOutcome recalculateLevel(const MemorySuper &src, const MemorySuper &ref, const VectorFieldPyramid &field,
                              const LevelSetting &g, const Size &z, int32_t flags, bool viaTable) {
    BlockSearchPyramid bsp;
    EXPECT_TRUE(blockSearchPyramidInit(bsp, z.bw, z.bh, 1, g.pel, flags | ANALYSIS_OPT, z.cpuFeatures, 0, 0, z.bx, z.by,
                                       2, 2, 0, 8));
    BlockSearchPlane &plane = *bsp.planes[0];
    LevelOutcome run;
    run.record.assign(size_t(levelRecordSize(plane.blockCount)), 0);
    LevelRecalculateSettings settings;
    // The field is only borrowed and passed as const, so the caller can give the same one to both
    // runs and must keep it alive until they finish.
    settings.inputVectors = &field;
    settings.srcFrame = src.pyr.frames[0].get();
    settings.refFrame = ref.pyr.frames[0].get();
    settings.levelRecord = run.record.data();
    settings.searchType = g.searchType;
    settings.searchParam = g.searchParam;
    settings.lambda = 400;
    settings.pnew = 50;
    settings.thsad = 100;
    settings.smooth = g.tryMany;
    settings.meander = 1;
    const LevelRecalculateFn fn = viaTable ? levelRecalculateTable[plane.pelShift] : levelRecalculateFor(plane, 0);
    EXPECT_EQ(fn != levelRecalculateTable[plane.pelShift], !viaTable);
    fn(plane, settings);
    run.vectors = plane.vectors;
    blockSearchPyramidDeinit(bsp);
    return run;
}

// pel, search type, its parameter, trymany (smooth for the re-search), badrange.
const LevelSetting kSettings[] = {
    {1, 4, 2, 0, 3}, {2, 4, 2, 1, -2}, {4, 5, 2, 0, 2}, {2, 3, 2, 1, -1},
    {1, 1, 3, 0, 0}, {2, 2, 2, 0, 1},  {4, 0, 4, 1, 0}, {2, 6, 3, 0, 2},
};

TEST(FixedKernels, SearchAsTheTableDriversDo) {
    for (const Size &z : sizesToRun()) {
        for (const int32_t flags : {int32_t(ANALYSIS_CHROMA), 0}) {
            for (const LevelSetting &g : kSettings) {
                SCOPED_TRACE(testing::Message() << z.bw << "x" << z.bh << " chroma " << (flags != 0) << " pel " << g.pel
                                                << " search " << g.searchType << " trymany " << g.tryMany);
                const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 3);
                const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
                const LevelOutcome table = searchLevel(src, ref, g, z, flags, true);
                const LevelOutcome fixed = searchLevel(src, ref, g, z, flags, false);
                EXPECT_TRUE(fixed.record == table.record);
                EXPECT_EQ(fixed.meanLumaDelta, table.meanLumaDelta);
                // A fatal check, as the loop indexes both lists by the table's size.
                ASSERT_EQ(fixed.vectors.size(), table.vectors.size());
                for (size_t i = 0; i < table.vectors.size(); ++i) {
                    EXPECT_EQ(fixed.vectors[i].x, table.vectors[i].x) << i;
                    EXPECT_EQ(fixed.vectors[i].y, table.vectors[i].y) << i;
                    EXPECT_EQ(fixed.vectors[i].sad, table.vectors[i].sad) << i;
                }
            }
        }
    }
}

TEST(FixedKernels, ReSearchAsTheTableDriversDo) {
    for (const Size &z : sizesToRun()) {
        for (const int32_t flags : {int32_t(ANALYSIS_CHROMA), 0}) {
            for (const LevelSetting &g : kSettings) {
                SCOPED_TRACE(testing::Message() << z.bw << "x" << z.bh << " chroma " << (flags != 0) << " pel " << g.pel
                                                << " search " << g.searchType << " smooth " << g.tryMany);
                const TexturedSuper s = movingTexture(g.pel, 2.5, -1.25, 3);
                const MemorySuper src(s, 0, 2, 2, 8, false), ref(s, 1, 2, 2, 8, false);
                VectorFieldPyramid field;
                ASSERT_TRUE(vectorFieldPyramidInit(field, oneLevelRecord(s, z.bw, z.bh, z.bx, z.by, 8, 2, 2)));
                auto &blocks = field.levels[0].blocks;
                // Neighbouring blocks start from different vectors, spread around two pixels
                // across and minus one down in units of the pel. At pel 2, block 9 gets x = 2 - 3
                // + 4 = 3 and y = 4 - 2 - 2 = 0.
                for (size_t i = 0; i < blocks.size(); ++i)
                    blocks[i].vector = BlockVector{int32_t(i % 7) - 3 + 2 * g.pel, int32_t(i % 5) - 2 - g.pel, 400};
                // The vectors are written by hand rather than read from a record, so the field has
                // to be marked valid by hand too.
                field.valid = 1;
                const LevelOutcome table = recalculateLevel(src, ref, field, g, z, flags, true);
                const LevelOutcome fixed = recalculateLevel(src, ref, field, g, z, flags, false);
                EXPECT_TRUE(fixed.record == table.record);
                vectorFieldPyramidDeinit(field);
            }
        }
    }
}

} // namespace
} // namespace qn::test
