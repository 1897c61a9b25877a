// An exhaustive search without motion weights or penalties must find, for
// every block, the cheapest reference block inside the bounds: checked
// against a brute-force scan that prices luma and chroma sample by sample,
// for every cost mode, in the level search and in the re-search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "analysis/vector_field.h"
#include "cost_modes.h"
#include "level_runs.h"
#include "search/block_search.h"
#include "textured_super.h"

namespace qn::test {
namespace {

// Noise in every sample (16-bit samples take two random bytes, so they
// span the whole range).
void fillNoise(MemorySuper &m, uint32_t seed) {
    for (auto &plane : m.planes) {
        for (auto &b : plane) {
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
    }
}

// The frames' geometry: 4 x 3 blocks of 8 x 8 with small pads.
TexturedSuper noiseFrame(int pel, int levels) {
    TexturedSuper s;
    s.width = 32;
    s.height = 24;
    s.hpad = 8;
    s.vpad = 4;
    s.pel = pel;
    s.levels = levels;
    return s;
}

TEST(SearchExhaustive, RingsOverTheWholeBoundsFindTheCheapestBlock) {
    struct Case {
        int pel, bits, ratioX, ratioY;
    };
    const Case cases[] = {{1, 8, 2, 2}, {2, 8, 2, 2}, {4, 16, 1, 1}, {2, 10, 2, 1}};
    for (const Case &k : cases) {
        const int pel = k.pel;
        SCOPED_TRACE(testing::Message() << "pel " << pel << " bits " << k.bits);
        const TexturedSuper s = noiseFrame(pel, 1);
        MemorySuper src(s, 0, k.ratioX, k.ratioY, k.bits, false), ref(s, 1, k.ratioX, k.ratioY, k.bits, false);
        // Phases of a noise frame are unrelated noise: any vector can win.
        fillNoise(src, 1);
        fillNoise(ref, 2);
        const int bw = 8, bh = 8, bx = 4, by = 3;
        BlockSearchPyramid bsp;
        blockSearchPyramidInit(bsp, bw, bh, 1, pel, ANALYSIS_CHROMA, 0, 0, 0, bx, by, k.ratioX, k.ratioY, 0, k.bits);
        std::vector<uint8_t> blob(size_t(vectorsBlobSize(bsp)));
        const int radius = 400;
        searchAllLevels(bsp, src.pyr, ref.pyr, 3, radius, radius, 0, 1 << 20, 0, 0, 0, blob.data(), 0, nullptr, 0, 0,
                        0, INT64_MAX / 4, 0, 1, 0, 3);
        const SuperFrame &sf = *src.pyr.frames[0], &rf = *ref.pyr.frames[0];
        const SuperPlane &sl = *sf.planes[0], &rl = *rf.planes[0];
        for (int r = 0; r < by; ++r) {
            for (int c = 0; c < bx; ++c) {
                const int px = sl.hpad + c * bw, py = sl.vpad + r * bh;
                const int cw = bw / k.ratioX, ch = bh / k.ratioY;
                const int pxc = sf.planes[1]->hpad + c * cw, pyc = sf.planes[1]->vpad + r * ch;
                int64_t cheapest = std::numeric_limits<int64_t>::max();
                for (int vy = -pel * py; vy < pel * (sl.paddedHeight - py - bh); ++vy) {
                    for (int vx = -pel * px; vx < pel * (sl.paddedWidth - px - bw); ++vx) {
                        const int cx = vx / k.ratioX, cy = vy / k.ratioY;
                        int64_t cost = blockSad(sl, px, py, rl, px * pel + vx, py * pel + vy, bw, bh);
                        for (int p = 1; p < 3; ++p)
                            cost += blockSad(*sf.planes[p], pxc, pyc, *rf.planes[p], pxc * pel + cx, pyc * pel + cy,
                                             cw, ch);
                        cheapest = std::min(cheapest, cost);
                    }
                }
                const BlockVector found = bsp.planes[0]->vectors[size_t(c + bx * r)];
                EXPECT_EQ(found.sad, cheapest) << "block " << c << ", " << r;
                // The stored cost is the cost of the stored vector.
                int64_t at = blockSad(sl, px, py, rl, px * pel + found.x, py * pel + found.y, bw, bh);
                for (int p = 1; p < 3; ++p)
                    at += blockSad(*sf.planes[p], pxc, pyc, *rf.planes[p], pxc * pel + found.x / k.ratioX,
                                   pyc * pel + found.y / k.ratioY, cw, ch);
                EXPECT_EQ(found.sad, at) << "block " << c << ", " << r;
            }
        }
        // The record holds the same vectors in row order, odd rows included
        // (they were searched right to left).
        ASSERT_EQ(readBlobInt32(blob.data() + 8), bx * by * 16 + 4);
        for (int i = 0; i < bx * by; ++i) {
            const BlockVector rec = readBlockVector(blob.data() + 12 + 16 * size_t(i));
            const BlockVector &v = bsp.planes[0]->vectors[size_t(i)];
            EXPECT_TRUE(rec.x == v.x && rec.y == v.y && rec.sad == v.sad) << "block " << i;
        }
        EXPECT_EQ(readBlobInt32(blob.data()), int32_t(blob.size()));
        EXPECT_EQ(readBlobInt32(blob.data() + 4), 1);
        blockSearchPyramidDeinit(bsp);
    }
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

// Adds amount (on an 8-bit scale) to the left half of every phase of the
// finest luma plane, clamped at the top of the range.
void brightenLeftHalf(MemorySuper &m, int amount, int bits) {
    if (amount == 0)
        return;
    const SuperPlane &p = *m.pyr.frames[0]->planes[0];
    const uint32_t top = (1u << bits) - 1, add = uint32_t(amount) << (bits - 8);
    for (uint8_t *phase : p.subPlanes) {
        for (int y = 0; y < p.paddedHeight; ++y) {
            uint8_t *row = phase + ptrdiff_t(y) * p.pitch;
            for (int x = 0; x < p.paddedWidth / 2; ++x) {
                if (bits == 8) {
                    row[x] = uint8_t(std::min<uint32_t>(top, row[x] + add));
                } else {
                    uint16_t v;
                    std::memcpy(&v, row + 2 * x, 2);
                    v = uint16_t(std::min<uint32_t>(top, v + add));
                    std::memcpy(row + 2 * x, &v, 2);
                }
            }
        }
    }
}

TEST(SearchExhaustive, EveryModeFindsTheCheapestBlockByItsCost) {
    struct Case {
        int32_t dct;
        bool recalculate;
        int32_t meanLumaDelta; // the frame pair's, as the coarsest level left it
        int32_t weight;        // the blend weight the search must take
        int pel, bits, ratioX, ratioY;
        int brighter = 0; // code values (of 8 bits) added to the left half of the reference luma
    };
    const Case cases[] = {
        {0, false, 0, 0, 2, 8, 2, 2},
        {1, false, 0, 0, 1, 8, 2, 2},
        {1, false, 0, 0, 2, 10, 2, 1},
        {1, false, 0, 0, 4, 8, 1, 1},
        {2, false, 5 * 64 + 63, 5, 2, 8, 2, 2},
        {2, false, -16 * 64 - 3, 16, 1, 16, 1, 1},
        {1, true, 0, 8, 2, 8, 2, 2}, // set, and read by no dct 1 cost
        {2, true, 0, 8, 2, 8, 2, 2}, // the re-search always blends half and half
        {2, true, 0, 8, 1, 16, 1, 1},
        // Adaptive modes: noise alone opens some gates; the brighter half
        // opens them all there.
        {3, false, 0, 0, 1, 8, 2, 2, 40},
        {3, false, 0, 0, 2, 16, 1, 1, 30},
        {3, true, 0, 8, 4, 8, 2, 2, 40},
        {4, false, 0, 0, 2, 8, 2, 1, 40},
        {4, false, 0, 0, 4, 10, 2, 2, 25},
        {4, true, 0, 8, 1, 16, 1, 1, 30},
        // The SATD modes: the SATD alone; blended at preset weights and at
        // the re-search's 8; the even mix behind the gate.
        {5, false, 0, 0, 1, 8, 2, 2},
        {5, false, 0, 0, 2, 16, 1, 1},
        {5, true, 0, 8, 1, 8, 2, 1},
        {6, false, -5 * 64 - 40, 5, 2, 8, 2, 2},
        {6, false, 16 * 64, 16, 1, 10, 2, 2},
        {6, true, 0, 8, 1, 16, 1, 1},
        {7, false, 0, 0, 2, 8, 2, 2, 40},
        {7, false, 0, 0, 1, 16, 1, 1, 30},
        {7, true, 0, 8, 2, 8, 2, 1, 40},
        // The SATD-weighted and SAD-weighted mixes behind the gate; the
        // half-weight blend by the weight.
        {8, false, 0, 0, 2, 8, 2, 2, 40},
        {8, true, 0, 8, 2, 16, 1, 1, 30},
        {9, false, 5 * 64 + 63, 5, 2, 8, 2, 2},
        {9, false, -16 * 64 - 3, 16, 1, 16, 1, 1},
        {9, false, 127, 1, 1, 8, 2, 2}, // weight 1: the plain SAD
        {9, true, 0, 8, 1, 10, 2, 1},
        {10, false, 0, 0, 1, 10, 2, 1, 40},
        {10, true, 0, 8, 2, 8, 2, 2, 25},
    };
    for (const Case &k : cases) {
        const int pel = k.pel;
        SCOPED_TRACE(testing::Message() << "dct " << k.dct << (k.recalculate ? " re-search" : " search") << " pel "
                                        << pel << " bits " << k.bits);
        const TexturedSuper s = noiseFrame(pel, 2);
        MemorySuper src(s, 0, k.ratioX, k.ratioY, k.bits, false), ref(s, 1, k.ratioX, k.ratioY, k.bits, false);
        fillNoise(src, 3);
        fillNoise(ref, 4);
        brightenLeftHalf(ref, k.brighter, k.bits);
        const int bw = 8, bh = 8, bx = 4, by = 3;
        BlockDct dct{};
        ASSERT_TRUE(blockDctInit(&dct, bw, bh, k.bits, 1));
        // Two levels, so that level 0 is not the coarsest and takes the mean
        // it is given.
        BlockSearchPyramid bsp;
        ASSERT_TRUE(blockSearchPyramidInit(bsp, bw, bh, 2, pel, ANALYSIS_CHROMA | ANALYSIS_OPT, 0, 0, 0, bx, by,
                                           k.ratioX, k.ratioY, 0, k.bits));
        BlockSearchPlane &plane = *bsp.planes[0];
        std::vector<uint8_t> record(size_t(levelRecordSize(plane.blockCount)));
        const int column = k.dct * 4 + plane.pelShift;
        const int radius = 400;
        if (k.recalculate) {
            const MVAnalysisData r = oneLevelRecord(s, bw, bh, bx, by, k.bits, k.ratioX, k.ratioY);
            VectorFieldPyramid field;
            ASSERT_TRUE(vectorFieldPyramidInit(field, r));
            field.valid = 1;
            LevelRecalculateSettings settings;
            settings.inputVectors = &field;
            settings.srcFrame = src.pyr.frames[0].get();
            settings.refFrame = ref.pyr.frames[0].get();
            settings.levelRecord = record.data();
            settings.searchType = 3;
            settings.searchParam = radius;
            settings.thsad = -1; // every block searched again
            settings.dct = &dct;
            settings.meander = 1;
            levelRecalculateTable[column](plane, settings);
            vectorFieldPyramidDeinit(field);
        } else {
            int32_t mean = k.meanLumaDelta;
            LevelSearchSettings settings;
            settings.srcFrame = src.pyr.frames[0].get();
            settings.refFrame = ref.pyr.frames[0].get();
            settings.levelRecord = record.data();
            settings.searchType = 3;
            settings.searchParam = radius;
            settings.lsad = 1 << 20;
            settings.dct = &dct;
            settings.meanLumaDelta = &mean;
            settings.badsad = INT64_MAX / 4;
            settings.meander = 1;
            levelSearchTable[column](plane, settings);
            EXPECT_EQ(mean, k.meanLumaDelta);
        }
        EXPECT_EQ(plane.dctMode, k.dct);
        EXPECT_EQ(plane.dctBlendWeight, k.weight);

        const SuperFrame &sf = *src.pyr.frames[0], &rf = *ref.pyr.frames[0];
        const SuperPlane &sl = *sf.planes[0], &rl = *rf.planes[0];
        const int cw = bw / k.ratioX, ch = bh / k.ratioY;
        int64_t gates[2] = {0, 0}; // vectors priced with the gate closed, open
        const int gateShift = referenceGateShift(k.dct);
        for (int r = 0; r < by; ++r) {
            for (int c = 0; c < bx; ++c) {
                const int px = sl.hpad + c * bw, py = sl.vpad + r * bh;
                const int pxc = sf.planes[1]->hpad + c * cw, pyc = sf.planes[1]->vpad + r * ch;
                const Samples own = gather(sl, px * pel, py * pel, bw, bh);
                const Samples ownTransformed = transformed(dct, own);
                const Samples ownChroma[2] = {gather(*sf.planes[1], pxc * pel, pyc * pel, cw, ch),
                                              gather(*sf.planes[2], pxc * pel, pyc * pel, cw, ch)};
                auto costOf = [&](const Samples &refLuma, int vx, int vy) {
                    int64_t cost = referenceLumaCost(k.dct, k.weight, &dct, own, refLuma, &ownTransformed);
                    for (int p = 1; p < 3; ++p)
                        cost += samplesSad(ownChroma[p - 1], gather(*rf.planes[p], pxc * pel + vx / k.ratioX,
                                                                    pyc * pel + vy / k.ratioY, cw, ch));
                    return cost;
                };
                auto costAt = [&](int vx, int vy) {
                    return costOf(gather(rl, px * pel + vx, py * pel + vy, bw, bh), vx, vy);
                };
                int64_t cheapest = std::numeric_limits<int64_t>::max();
                for (int vy = -pel * py; vy < pel * (sl.paddedHeight - py - bh); ++vy) {
                    for (int vx = -pel * px; vx < pel * (sl.paddedWidth - px - bw); ++vx) {
                        const Samples refLuma = gather(rl, px * pel + vx, py * pel + vy, bw, bh);
                        cheapest = std::min(cheapest, costOf(refLuma, vx, vy));
                        if (gateShift)
                            ++gates[referenceGateOpens(own, refLuma, gateShift)];
                    }
                }
                const BlockVector found = plane.vectors[size_t(c + bx * r)];
                EXPECT_EQ(found.sad, cheapest) << "block " << c << ", " << r;
                EXPECT_EQ(found.sad, costAt(found.x, found.y)) << "block " << c << ", " << r;
                const BlockVector stored = readBlockVector(record.data() + 4 + 16 * size_t(c + bx * r));
                EXPECT_TRUE(stored.x == found.x && stored.y == found.y && stored.sad == found.sad);
            }
        }
        if (gateShift) {
            // Both sides of the gate were priced.
            EXPECT_GT(gates[0], 0);
            EXPECT_GT(gates[1], 0);
        }
        blockSearchPyramidDeinit(bsp);
        blockDctDeinit(&dct);
    }
}

} // namespace
} // namespace qn::test
