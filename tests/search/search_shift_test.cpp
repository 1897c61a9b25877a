// The whole search through the host: a textured clip moving by a known
// shift per frame must give exactly that vector on every block of every
// level, for every search type, pel and sample depth; and the vectors must
// not depend on opt or on the number of host threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qn_test.h"
#include "textured_super.h"

namespace qn::test {
namespace {

class SearchShift : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    Core core;
};

struct ShiftCase {
    const char *name;
    int search;
    int pel;
    double shiftX, shiftY;
    int formatId;
    int levels;
    bool allLevels; // whole-sample shift: every level is exact, not only level 0
    bool exactSad;  // the matched blocks are identical (no chroma, or chroma shifted by whole samples)
    Args extra;
};

std::string describe(const BlockVector &v) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "(" + std::to_string(...).
    std::string s = "(";
    s += std::to_string(v.x) + ", " + std::to_string(v.y) + ", sad " + std::to_string(v.sad) + ")";
    return s;
}

TEST_F(SearchShift, EveryBlockCarriesTheShift) {
    const ShiftCase cases[] = {
        {"axis", 0, 1, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"nstep", 1, 1, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"diamond", 2, 2, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"rings", 3, 1, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"hexagon", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"umh", 5, 4, 4, -4, pfYUV420P8, 3, true, false, {}},
        {"horizontal", 6, 1, 8, 0, pfYUV420P8, 3, true, false, {}},
        {"vertical", 7, 2, 0, -8, pfYUV420P8, 3, true, false, {}},
        {"hexagon half sample", 4, 2, 2.5, -1.5, pfYUV420P8, 3, false, false, {}},
        {"umh quarter sample", 5, 4, 1.25, -0.75, pfYUV444P8, 3, false, false, {}},
        {"diamond quarter sample", 2, 4, 2.25, 0.5, pfYUV420P8, 2, false, false, {}},
        {"gray", 4, 2, 4, -4, pfGray8, 3, true, true, {}},
        {"16 bit", 4, 2, 4, -4, pfYUV420P16, 3, true, false, {}},
        {"10 bit 422", 5, 1, 4, -4, pfYUV422P10, 3, true, false, {}},
        {"no chroma", 0, 2, 4, -4, pfYUV420P8, 3, true, true, {{"chroma", 0}}},
        {"plain motion", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {{"truemotion", 0}}},
        {"trymany", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {{"trymany", 1}}},
        {"overlap", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {{"overlap", 4}, {"overlapv", 2}}},
        {"no meander", 3, 1, 4, -4, pfYUV420P8, 3, true, false, {{"meander", 0}}},
        {"one level", 5, 2, 1.5, -1, pfYUV420P8, 1, false, false, {{"searchparam", 4}, {"pelsearch", 8}}},
        {"16x16 blocks", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {{"blksize", 16}}},
        {"16x8 blocks", 2, 1, 4, -4, pfYUV420P8, 2, true, false, {{"blksize", 16}, {"blksizev", 8}}},
        {"4x4 blocks", 4, 2, 4, -4, pfYUV444P8, 3, true, false, {{"blksize", 4}}},
        {"global", 4, 2, 4, -4, pfYUV420P8, 3, true, false, {{"global", 1}, {"pglobal", 10}}},
        {"chroma 444 exact", 4, 2, 4, -4, pfYUV444P8, 3, true, true, {}},
        {"chroma 420 exact", 3, 1, 8, -8, pfYUV420P8, 3, true, true, {}},
        {"10 bit gray", 5, 1, 4, -4, pfGray16, 3, true, true, {}},
        {"422", 5, 1, 4, -4, pfYUV422P8, 3, true, false, {}},
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(c.name);
        TexturedSuper ts;
        ts.formatId = c.formatId;
        ts.pel = c.pel;
        ts.levels = c.levels;
        ts.shiftX = c.shiftX;
        ts.shiftY = c.shiftY;
        VSNodeRef *super = makeTexturedSuper(core, ts);
        Args args = {{"super", super}, {"search", c.search}, {"isb", 1}, {"levels", c.levels}};
        for (const Arg &a : c.extra)
            args.push_back(a);
        Result r = core.invoke("qn", "Analyse", args);
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1);
        ASSERT_TRUE(f) << core.frameError(r.clip, 1);
        const auto blob = f.propData(kVectorsKey);
        ASSERT_TRUE(blob);
        EXPECT_EQ(readBlobInt32(reinterpret_cast<const uint8_t *>(blob->data()) + 4), 1);
        const auto levels = blobLevels(*blob);
        ASSERT_EQ(int(levels.size()), c.levels);
        for (int j = 0; j < c.levels; ++j) {
            const int level = c.levels - 1 - j;
            if (level > 0 && !c.allLevels)
                continue;
            const int scale = level == 0 ? c.pel : 1;
            const int32_t ex = int32_t(c.shiftX * scale / (1 << level));
            const int32_t ey = int32_t(c.shiftY * scale / (1 << level));
            int wrong = 0;
            std::string first;
            for (size_t b = 0; b < levels[size_t(j)].size(); ++b) {
                const BlockVector &v = levels[size_t(j)][b];
                if (v.x != ex || v.y != ey || (c.exactSad && v.sad != 0)) {
                    if (!wrong++)
                        first = "block " + std::to_string(b) + " " + describe(v);
                }
            }
            EXPECT_EQ(wrong, 0) << "level " << level << " expected (" << ex << ", " << ey << "), first miss "
                                << first << " of " << levels[size_t(j)].size();
        }
    }
}

TEST_F(SearchShift, ReferenceOutsideTheClipGivesTheDefaultBlob) {
    TexturedSuper ts;
    ts.pel = 2;
    ts.shiftX = 4;
    VSNodeRef *super = makeTexturedSuper(core, ts);
    Result r = core.invoke("qn", "Analyse", {{"super", super}, {"isb", 1}, {"divide", 1}, {"levels", ts.levels}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame last = core.getFrame(r.clip, ts.frames - 1);
    ASSERT_TRUE(last);
    const auto blob = last.propData(kVectorsKey);
    ASSERT_TRUE(blob);
    EXPECT_EQ(readBlobInt32(reinterpret_cast<const uint8_t *>(blob->data()) + 4), 0);
    const auto levels = blobLevels(*blob);
    ASSERT_EQ(levels.size(), 4u); // three levels and the divided record
    const int64_t ceiling = 256 * 8 * 8;
    for (const auto &level : levels)
        for (const BlockVector &v : level)
            ASSERT_TRUE(v.x == 0 && v.y == 0 && v.sad == ceiling);
}

// The vectors blobs of the first frames of Analyse with args.
std::vector<std::string> analysedBlobs(Core &core, const Args &args, int frames) {
    Result r = core.invoke("qn", "Analyse", args);
    std::vector<std::string> out;
    if (!r.ok()) {
        ADD_FAILURE() << r.error;
        return out;
    }
    for (int n = 0; n < frames; ++n) {
        Frame f = core.getFrame(r.clip, n);
        if (!f) {
            ADD_FAILURE() << core.frameError(r.clip, n);
            return out;
        }
        out.push_back(f.propData(kVectorsKey).value_or(""));
    }
    return out;
}

// Blobs of a few frames under each setting, for comparing runs.
std::vector<std::string> blobsOf(Core &core, const TexturedSuper &ts, const Args &extra, int opt) {
    VSNodeRef *super = makeTexturedSuper(core, ts);
    Args args = {{"super", super}, {"opt", opt}, {"levels", ts.levels}};
    for (const Arg &a : extra)
        args.push_back(a);
    return analysedBlobs(core, args, ts.frames);
}

TEST_F(SearchShift, VectorsDoNotDependOnOptOrThreads) {
    struct Case {
        const char *name;
        int formatId, pel;
        double sx, sy;
        Args extra;
        double lumaStep = 0;
    };
    const Case cases[] = {
        {"defaults", pfYUV420P8, 2, 3.5, -2, {}},
        {"16 bit overlap", pfYUV420P16, 2, 2.5, 1, {{"overlap", 4}, {"search", 5}}},
        {"4x4 and 4x8 kernels", pfYUV444P8, 1, 3, 1, {{"blksize", 4}, {"blksizev", 4}, {"search", 3}}},
        {"16x16 trymany divide", pfYUV420P8, 4, 1.25, 2, {{"blksize", 16}, {"trymany", 1}, {"divide", 2}}},
        {"8x4 badsad rings", pfYUV420P8, 2, 5, -3, {{"blksizev", 4}, {"badsad", 10}, {"badrange", -3}}},
        {"dct 1", pfYUV420P8, 2, 3.5, -2, {{"dct", 1}, {"search", 5}}},
        {"dct 1 16 bit 16x2", pfYUV420P16, 4, 1.25, 2, {{"dct", 1}, {"blksize", 16}, {"blksizev", 2}}},
        {"dct 2 brighter frames", pfYUV420P8, 2, 2.5, 1, {{"dct", 2}, {"trymany", 1}}, 6},
        {"dct 2 16 bit brighter frames", pfYUV420P16, 1, 3, -1, {{"dct", 2}, {"overlap", 4}}, 12},
        {"dct 2 divide fields", pfYUV420P8, 2, 2.5, -1, {{"dct", 2}, {"divide", 2}, {"fields", 1}, {"tff", 1}}, 8},
        {"dct 3 brighter frames", pfYUV420P8, 2, 3.5, -2, {{"dct", 3}, {"search", 5}}, 20},
        {"dct 3 16 bit trymany", pfYUV420P16, 4, 1.25, 2, {{"dct", 3}, {"trymany", 1}}, 6},
        {"dct 4 brighter frames 16x2", pfYUV420P8, 4, 1.25, 2, {{"dct", 4}, {"blksize", 16}, {"blksizev", 2}}, 20},
        {"dct 4 16 bit overlap badsad", pfYUV420P16, 2, 2.5, 1,
         {{"dct", 4}, {"overlap", 4}, {"badsad", 100}, {"badrange", -2}}, 8},
        {"dct 5 4x4", pfYUV420P8, 2, 3.5, -2, {{"dct", 5}, {"search", 5}, {"blksize", 4}}},
        {"dct 6 16 bit brighter frames 16x16", pfYUV420P16, 2, 2.5, -1, {{"dct", 6}, {"blksize", 16}}, 20},
        {"dct 7 brighter frames trymany badsad", pfYUV420P8, 4, 1.25, 2,
         {{"dct", 7}, {"trymany", 1}, {"badsad", 100}, {"badrange", -2}}, 20},
    };
    Core single(1);
    ASSERT_EQ(single.loadPlugin(QN_PLUGIN_PATH), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TexturedSuper ts;
        ts.formatId = c.formatId;
        ts.pel = c.pel;
        ts.shiftX = c.sx;
        ts.shiftY = c.sy;
        ts.lumaStep = c.lumaStep;
        ts.frames = 5;
        const auto portable = blobsOf(core, ts, c.extra, 0);
        const auto vector = blobsOf(core, ts, c.extra, 1);
        const auto oneThread = blobsOf(single, ts, c.extra, 1);
        ASSERT_EQ(portable.size(), size_t(ts.frames));
        EXPECT_TRUE(portable == vector);
        EXPECT_TRUE(vector == oneThread);
    }
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

TEST_F(SearchShift, OddPaddingAndFullRangeSearchesStayInsideTheFrame) {
    // Every block re-searched over rings reaching the bounds, on odd pads
    // (chroma pads are rounded down) with the super clip's last level the
    // last rows of the frame: every reference block must lie in the frame.
    struct Case {
        int formatId, pel, levels, hpad, vpad, width, height;
    };
    const Case cases[] = {
        {pfYUV420P8, 4, 1, 7, 5, 64, 48},  {pfYUV420P8, 2, 2, 3, 9, 64, 48},  {pfYUV422P16, 4, 1, 5, 3, 64, 48},
        {pfYUV420P8, 1, 3, 1, 1, 64, 48},  {pfYUV420P8, 2, 3, 0, 0, 70, 46},  {pfYUV420P8, 1, 3, 0, 0, 94, 62},
        {pfYUV444P8, 4, 2, 0, 0, 36, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pel " << c.pel << " pads " << c.hpad << "x" << c.vpad);
        TexturedSuper ts;
        ts.formatId = c.formatId;
        ts.width = c.width;
        ts.height = c.height;
        ts.pel = c.pel;
        ts.levels = c.levels;
        ts.hpad = c.hpad;
        ts.vpad = c.vpad;
        ts.shiftX = 40;
        ts.shiftY = -30;
        ts.frames = 2;
        VSNodeRef *super = makeTexturedSuper(core, ts);
        Result r = core.invoke("qn", "Analyse",
                               {{"super", super}, {"isb", 1}, {"levels", c.levels}, {"search", 5}, {"searchparam", 64},
                                {"pelsearch", 64}, {"badsad", 0}, {"badrange", -64}, {"global", 1}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 0);
        ASSERT_TRUE(f) << core.frameError(r.clip, 0);
        EXPECT_TRUE(f.propData(kVectorsKey));
    }
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

TEST_F(SearchShift, TwoRegionsMovingApartKeepTheirOwnVectors) {
    // The left half moves by (4, -4), the right half by (-8, 4) per frame.
    // Blocks at least one coarsest block away from the seam, on every level,
    // carry their region's vector.
    for (int search : {3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "search " << search);
        TexturedSuper ts;
        ts.formatId = pfYUV444P8;
        ts.width = 256;
        ts.height = 96;
        ts.pel = 2;
        ts.levels = 3;
        ts.shiftX = 4;
        ts.shiftY = -4;
        ts.splitX = 128;
        ts.shiftX2 = -8;
        ts.shiftY2 = 4;
        VSNodeRef *super = makeTexturedSuper(core, ts);
        Result r = core.invoke("qn", "Analyse", {{"super", super}, {"isb", 1}, {"levels", 3}, {"search", search}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1);
        ASSERT_TRUE(f) << core.frameError(r.clip, 1);
        const auto levels = blobLevels(f.propData(kVectorsKey).value_or(""));
        ASSERT_EQ(levels.size(), 3u);
        for (int j = 0; j < 3; ++j) {
            const int level = 2 - j;
            const int scale = level == 0 ? ts.pel : 1;
            const int size = 8 << level; // a block's width in picture samples
            const int blocksX = (ts.width >> level) / 8;
            int checked = 0, wrong = 0;
            for (size_t b = 0; b < levels[size_t(j)].size(); ++b) {
                const int left = int(b % size_t(blocksX)) * size;
                const bool inLeft = left + size + 32 <= ts.splitX;
                const bool inRight = left >= ts.splitX + 32;
                if (!inLeft && !inRight)
                    continue;
                const double sx = inLeft ? ts.shiftX : ts.shiftX2, sy = inLeft ? ts.shiftY : ts.shiftY2;
                const BlockVector &v = levels[size_t(j)][b];
                ++checked;
                if (v.x != int32_t(sx * scale / (1 << level)) || v.y != int32_t(sy * scale / (1 << level)))
                    ++wrong;
            }
            EXPECT_GT(checked, 0);
            EXPECT_EQ(wrong, 0) << "level " << level << " of " << checked;
        }
    }
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

// Level records of frame n of clip, or none when the frame fails.
std::vector<std::vector<BlockVector>> levelsOf(Core &core, VSNodeRef *clip, int n) {
    Frame f = core.getFrame(clip, n);
    if (!f) {
        ADD_FAILURE() << core.frameError(clip, n);
        return {};
    }
    return blobLevels(f.propData(kVectorsKey).value_or(""));
}

int missesOf(const std::vector<BlockVector> &level, int32_t x, int32_t y) {
    int wrong = 0;
    for (const BlockVector &v : level)
        wrong += v.x != x || v.y != y;
    return wrong;
}

TEST_F(SearchShift, DctModesRecoverTheShiftInBothFilters) {
    // A whole-sample shift of (4, -4) on 4:4:4: Analyse finds it on every
    // level; Recalculate, started from the zero vectors of a still clip,
    // finds it with rings reaching past it. Under dct 2 the second frame is brighter,
    // so the levels below the coarsest blend in the DCT cost; under dct 3
    // and 4 (and 7) a second frame 20 brighter opens every block's gate at
    // the shift (both frames stay inside the sample range); under dct 6 it
    // blends in the SATD at weight 16, and under dct 9 at half its weight;
    // dct 8 and 10 open their gates like dct 7.
    const struct {
        int dct, lumaStep;
    } modes[] = {{1, 0}, {2, 10}, {3, 0}, {3, 20}, {4, 0}, {4, 20}, {5, 0}, {6, 20}, {7, 0}, {7, 20},
                 {8, 20}, {9, 20}, {10, 20}};
    for (const auto &[dct, lumaStep] : modes) {
        for (int pel : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << "dct " << dct << " pel " << pel << " luma step " << lumaStep);
            TexturedSuper ts;
            ts.formatId = pfYUV444P8;
            ts.pel = pel;
            ts.shiftX = 4;
            ts.shiftY = -4;
            ts.frames = 2;
            ts.lumaStep = lumaStep;
            ts.lumaBase = lumaStep > 10 ? -lumaStep / 2 : 0;
            VSNodeRef *super = makeTexturedSuper(core, ts);
            Result analysed = core.invoke(
                "qn", "Analyse", {{"super", super}, {"isb", 1}, {"levels", ts.levels}, {"search", 4}, {"dct", dct}});
            ASSERT_TRUE(analysed.ok()) << analysed.error;
            const auto levels = levelsOf(core, analysed.clip, 0);
            ASSERT_EQ(int(levels.size()), ts.levels);
            for (int j = 0; j < ts.levels; ++j) {
                const int level = ts.levels - 1 - j;
                const int scale = level == 0 ? pel : 1;
                EXPECT_EQ(missesOf(levels[size_t(j)], 4 * scale >> level, -4 * scale >> level), 0) << "level " << level;
            }
            if (lumaStep == 0) {
                // Identical blocks: no cost at all.
                for (const BlockVector &v : levels.back())
                    EXPECT_EQ(v.sad, 0);
            }

            TexturedSuper still = ts;
            still.shiftX = still.shiftY = 0;
            Result unsearched = core.invoke(
                "qn", "Analyse", {{"super", makeTexturedSuper(core, still)}, {"isb", 1}, {"levels", ts.levels}});
            ASSERT_TRUE(unsearched.ok()) << unsearched.error;
            const auto start = levelsOf(core, unsearched.clip, 0);
            ASSERT_FALSE(start.empty());
            EXPECT_EQ(missesOf(start.back(), 4 * pel, -4 * pel), int(start.back().size()));
            Result recalculated = core.invoke("qn", "Recalculate",
                                              {{"super", super},
                                               {"vectors", unsearched.clip},
                                               {"thsad", 0},
                                               {"search", 3},
                                               {"searchparam", 5 * pel},
                                               {"dct", dct}});
            ASSERT_TRUE(recalculated.ok()) << recalculated.error;
            const auto again = levelsOf(core, recalculated.clip, 0);
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(missesOf(again[0], 4 * pel, -4 * pel), 0) << "of " << again[0].size();
        }
    }
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

TEST_F(SearchShift, AdaptiveModesSearchAsDct0WhileNoGateOpens) {
    // A fine checkerboard whose contrast follows a moving smooth wave and
    // fades out at the picture's edges: an 8x8 block holds as many light
    // as dark samples wherever it lies, in every phase and level, so every
    // luma sum is about 64 x 128 and no gate opens. dct 3, 4, 7, 8 and 10
    // then find dct 0's vectors with dct 0's sads, global candidate included.
    const int width = 128, height = 96;
    const PlaneFill fill = [](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; ++y) {
            if (plane) {
                std::memset(p + y * stride, 128, size_t(w));
                continue;
            }
            for (int x = 0; x < w; ++x) {
                const double fade = std::min(1.0, std::max(0.0, std::min({x, y, w - 1 - x, h - 1 - y}) / 8.0 - 1.0));
                const double X = x - 3.0 * n, Y = y + 2.0 * n;
                const double contrast = 12.0 + 8.0 * std::sin(0.31 * X + 0.17 * Y) + 5.0 * std::sin(0.13 * X - 0.29 * Y);
                const int parity = (int(X + Y + 64) & 1) ? 1 : -1;
                p[y * stride + x] = uint8_t(std::lround(128.0 + parity * fade * contrast));
            }
        }
    };
    VSNodeRef *clip = core.makeClip(pfYUV420P8, width, height, 3, fill);
    for (int pel : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "pel " << pel);
        Result super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}});
        ASSERT_TRUE(super.ok()) << super.error;
        auto blobs = [&](int dct) {
            return analysedBlobs(core, {{"super", super.clip}, {"global", 1}, {"search", 4}, {"dct", dct}, {"isb", 1}},
                                 2);
        };
        const auto plain = blobs(0);
        ASSERT_EQ(plain.size(), 2u);
        // The search had something to find.
        const auto levels = blobLevels(plain[0]);
        ASSERT_FALSE(levels.empty());
        EXPECT_GT(missesOf(levels.back(), 0, 0), int(levels.back().size()) / 2);
        EXPECT_TRUE(blobs(3) == plain);
        EXPECT_TRUE(blobs(4) == plain);
        // So do the SATD-gated modes, and the half-weight blend, whose weight
        // the unchanged brightness keeps at 0.
        EXPECT_TRUE(blobs(7) == plain);
        EXPECT_TRUE(blobs(8) == plain);
        EXPECT_TRUE(blobs(9) == plain);
        EXPECT_TRUE(blobs(10) == plain);
    }
}

} // namespace
} // namespace qn::test
