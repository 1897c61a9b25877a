// Analyse on clips whose content moves by a known vector each frame: interior
// blocks must carry exactly that vector on every level it is whole on, for
// every search type and pel; and the output must not depend on opt or on the
// number of host threads.
#include "analyse_fixture.h"

#include <cmath>
#include <cstdio>

namespace qn::analysistest {
namespace {

using qn::test::Args;
using qn::test::Frame;

// A texture of incommensurate waves: distinct at every offset within the
// search ranges, smooth enough that a sub-sample shift changes it gently.
double texture(double x, double y) {
    return 128.0 + 50.0 * std::sin(x * 0.459) * std::cos(y * 0.676) + 40.0 * std::sin((x + 2.0 * y) * 0.272) +
           25.0 * std::sin((3.0 * x - y) * 0.795);
}

// Frame n shows the texture moved by n * (sx, sy) / pel samples; scale
// multiplies the pel-times-finer sampling (1 for the clip, pel for a pelclip).
qn::test::PlaneFill movingFill(int sx, int sy, int pel, int scale, int bits) {
    return [=](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        const int chromaScale = plane == 0 ? 1 : 2; // only used by 4:2:0 clips
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const double fx = double(x * chromaScale) / scale + double(n * sx) / pel;
                const double fy = double(y * chromaScale) / scale + double(n * sy) / pel;
                const double v = texture(fx, fy) + (plane ? 11.0 * plane : 0.0);
                if (bits == 8)
                    p[y * stride + x] = uint8_t(std::lround(v));
                else
                    reinterpret_cast<uint16_t *>(p + y * stride)[x] = uint16_t(std::lround(v * 256.0) + 17);
            }
    };
}

struct MotionCase {
    int search;
    int pel;
    int sx, sy;         // motion per frame in 1/pel samples
    bool pelclip;       // sub-sample phases taken from an exact finer clip
    int formatId;
    Args extra;         // more Analyse arguments
};

std::string describe(const MotionCase &c) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "search %d pel %d motion (%d, %d)/%d%s format %d", c.search, c.pel, c.sx, c.sy,
                  c.pel, c.pelclip ? " pelclip" : "", c.formatId);
    return buf;
}

class AnalyseMotionTest : public AnalyseTest {
protected:
    static constexpr int kWidth = 256, kHeight = 192, kFrames = 3;

    VSNodeRef *superOf(const MotionCase &c) {
        const VSFormat *f = core.format(c.formatId);
        VSNodeRef *clip = core.makeClip(c.formatId, kWidth, kHeight, kFrames,
                                        movingFill(c.sx, c.sy, c.pel, 1, f->bitsPerSample));
        Args args = {{"clip", clip}, {"pel", c.pel}, {"hpad", 16}, {"vpad", 16}};
        if (c.pelclip)
            args.push_back({"pelclip", core.makeClip(c.formatId, kWidth * c.pel, kHeight * c.pel, kFrames,
                                                     movingFill(c.sx, c.sy, c.pel, c.pel, f->bitsPerSample))});
        const auto s = core.invoke("qn", "Super", args);
        EXPECT_TRUE(s.ok()) << s.error;
        return s.clip;
    }

    // Checks the interior blocks of every level where the motion is whole.
    void expectMotion(const MotionCase &c) {
        VSNodeRef *super = superOf(c);
        ASSERT_NE(super, nullptr);
        Args args = {{"super", super}, {"search", c.search}, {"truemotion", 0}, {"levels", 3}};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = core.invoke("qn", "Analyse", args);
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 1; n < kFrames; n++) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << core.frameError(r.clip, n);
            VectorFieldPyramid field;
            std::string error;
            ASSERT_TRUE(readBack(f, field, error)) << error;
            ASSERT_EQ(field.valid, 1);
            for (int L = 0; L < field.levelCount; L++) {
                // Level L holds whole samples of its own size; level 0 1/pel.
                const int unit = L == 0 ? 1 : c.pel << L;
                if (c.sx % unit || c.sy % unit)
                    continue;
                const int ex = c.sx / unit, ey = c.sy / unit;
                const VectorFieldLevel &level = field.levels[size_t(L)];
                // Border blocks match into the padding, which does not move
                // with the picture; their predictors reach one block further
                // inward on every finer level.
                const int margin = (1 << (field.levelCount - 1 - L)) + 1;
                int wrong = 0, interior = 0;
                for (int row = margin; row < level.blocksY - margin; row++)
                    for (int col = margin; col < level.blocksX - margin; col++) {
                        interior++;
                        const BlockVector &v = level.blocks[size_t(col + level.blocksX * row)].vector;
                        if ((v.x != ex || v.y != ey) && wrong++ < 3)
                            ADD_FAILURE() << describe(c) << ": frame " << n << " level " << L << " block (" << col
                                          << ", " << row << ") has (" << v.x << ", " << v.y << "), expected (" << ex
                                          << ", " << ey << ")";
                    }
                EXPECT_GT(interior, 0) << describe(c) << " level " << L;
                if (wrong)
                    ADD_FAILURE() << describe(c) << ": frame " << n << " level " << L << ": " << wrong << " of "
                                  << interior << " interior blocks wrong";
            }
        }
    }
};

TEST_F(AnalyseMotionTest, WholeSampleMotionOnEveryLevel) {
    // Motion of 4 samples is whole on the three levels; search types 6 and 7
    // move along one axis only.
    for (int pel : {1, 2, 4})
        for (int search = 0; search <= 7; search++) {
            const int sx = search == 7 ? 0 : 4 * pel;
            const int sy = search == 6 ? 0 : -4 * pel;
            expectMotion({search, pel, sx, sy, false, pfGray8, {}});
        }
}

TEST_F(AnalyseMotionTest, SubSampleMotionAtTheFinestLevel) {
    const MotionCase cases[] = {
        {4, 2, 3, -1, true, pfGray8, {}},  {5, 2, -5, 3, true, pfGray8, {}},  {3, 2, 1, 1, true, pfGray8, {}},
        {2, 4, 5, -3, true, pfGray8, {}},  {4, 4, -7, 6, true, pfGray8, {}},  {1, 4, 2, 9, true, pfGray8, {}},
        {0, 2, 1, -1, true, pfGray8, {}},  {6, 4, 9, 0, true, pfGray8, {}},   {7, 2, 0, -3, true, pfGray8, {}},
        {4, 2, 3, -1, true, pfGray16, {}}, {4, 4, 5, -3, true, pfGray16, {}},
    };
    for (const MotionCase &c : cases)
        expectMotion(c);
}

TEST_F(AnalyseMotionTest, MotionWithChromaOverlapAndTruemotion) {
    const MotionCase cases[] = {
        // Chroma moves by whole chroma samples on every level at 8 samples.
        {4, 2, 16, -16, false, pfYUV420P8, {}},
        {5, 2, 16, 16, false, pfYUV420P8, {{"chroma", 0}}},
        {4, 2, 8, -8, false, pfGray8, {{"overlap", 4}}},
        {4, 1, 4, -4, false, pfGray8, {{"overlap", 2}, {"overlapv", 4}, {"blksize", 16}, {"blksizev", 8}, {"levels", 2}}},
        // The default cost model, with its lambda, penalties and global predictor.
        {4, 2, 8, -8, false, pfGray8, {{"truemotion", 1}}},
        {5, 2, 8, 8, false, pfGray16, {{"truemotion", 1}}},
        {4, 2, 3, -1, true, pfGray8, {{"truemotion", 1}, {"global", 1}}},
    };
    for (const MotionCase &c : cases)
        expectMotion(c);
}

// The blobs of every frame of two Analyse clips, byte for byte.
std::string compareBlobs(qn::test::Core &ca, VSNodeRef *a, qn::test::Core &cb, VSNodeRef *b, int frames,
                         bool withRecords) {
    for (int n = 0; n < frames; n++) {
        Frame fa = ca.getFrame(a, n), fb = cb.getFrame(b, n);
        if (!fa || !fb)
            return "frame " + std::to_string(n) + " missing";
        if (blobOf(fa) != blobOf(fb))
            return "blob of frame " + std::to_string(n) + " differs";
        if (withRecords && fa.propData(kMVAnalysisDataKey) != fb.propData(kMVAnalysisDataKey))
            return "record of frame " + std::to_string(n) + " differs";
    }
    return "";
}

// Analyse of args over super with opt 0 and with opt 1: both succeed and
// the blobs of the first `frames` frames are the same.
void expectSameAtOpt0And1(qn::test::Core &core, VSNodeRef *super, const Args &args, int frames,
                          const std::string &what) {
    Args a = args, b = args;
    a.push_back({"super", super});
    a.push_back({"opt", 0});
    b.push_back({"super", super});
    b.push_back({"opt", 1});
    const auto ra = core.invoke("qn", "Analyse", a);
    const auto rb = core.invoke("qn", "Analyse", b);
    ASSERT_TRUE(ra.ok() && rb.ok()) << ra.error << rb.error;
    EXPECT_EQ(compareBlobs(core, ra.clip, core, rb.clip, frames, false), "") << what;
}

TEST_F(AnalyseMotionTest, SameOutputWithOrWithoutVectorKernels) {
    // Noise content: every candidate costs something different, so any
    // difference between kernels shows.
    struct Case {
        int formatId, pel;
        Args args;
    };
    const Case cases[] = {
        {pfYUV420P8, 2, {}},
        {pfYUV420P8, 4, {{"blksize", 16}, {"overlap", 4}, {"search", 5}}},
        {pfYUV422P10, 2, {{"blksize", 8}, {"blksizev", 4}, {"search", 3}}},
        {pfYUV444P16, 1, {{"blksize", 32}, {"blksizev", 16}, {"divide", 2}, {"overlap", 8}}},
        {pfGray8, 2, {{"blksize", 4}, {"search", 2}, {"global", 1}}},
        {pfYUV420P8, 2, {{"blksize", 16}, {"blksizev", 2}, {"search", 1}}},
    };
    for (const Case &c : cases) {
        VSNodeRef *clip = core.makeClip(c.formatId, 200, 120, 4, qn::test::noiseFill(core.format(c.formatId)->bitsPerSample, 3));
        const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", c.pel}});
        ASSERT_TRUE(s.ok()) << s.error;
        ASSERT_NO_FATAL_FAILURE(
            expectSameAtOpt0And1(core, s.clip, c.args, 4, "format " + std::to_string(c.formatId)));
    }
}

TEST(AnalyseThreads, SameOutputOnOneOrManyThreads) {
    qn::test::Core one(1), many(8);
    ASSERT_EQ(one.loadPlugin(QN_PLUGIN_PATH), "");
    ASSERT_EQ(many.loadPlugin(QN_PLUGIN_PATH), "");
    auto build = [](qn::test::Core &core) {
        VSNodeRef *clip = core.makeClip(pfYUV420P8, 320, 240, 12, movingFill(5, -3, 2, 1, 8));
        const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
        const auto a = core.invoke("qn", "Analyse", {{"super", s.clip}, {"overlap", 4}, {"divide", 2}});
        EXPECT_TRUE(a.ok()) << a.error;
        return a.clip;
    };
    VSNodeRef *a = build(one);
    VSNodeRef *b = build(many);
    EXPECT_EQ(compareBlobs(one, a, many, b, 12, true), "");
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

TEST_F(AnalyseMotionTest, LineSearchesHoldOnEveryLevel) {
    // Search types 6 and 7 search along one axis on every level, the
    // coarsest included: under diagonal motion no vector ever leaves the axis
    // (with the two-dimensional bad-cost re-search kept out of reach).
    for (int search : {6, 7}) {
        const MotionCase c{search, 2, 8, -8, false, pfGray8, {}};
        const auto r = core.invoke("qn", "Analyse",
                                   {{"super", superOf(c)}, {"search", search}, {"search_coarse", 3}, {"levels", 3},
                                    {"badsad", 2000000000}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 1);
        VectorFieldPyramid field;
        std::string error;
        ASSERT_TRUE(readBack(f, field, error)) << error;
        int moved = 0;
        for (int32_t L = 0; L < field.levelCount; L++)
            for (const VectorFieldBlock &b : field.levels[size_t(L)].blocks) {
                ASSERT_EQ(search == 6 ? b.vector.y : b.vector.x, 0) << "search " << search << " level " << L;
                moved += (search == 6 ? b.vector.x : b.vector.y) != 0;
            }
        EXPECT_GT(moved, 0) << "search " << search;
    }
}

} // namespace
} // namespace qn::analysistest

namespace qn::analysistest {
namespace {

TEST_F(AnalyseMotionTest, ExtremeWeightsOnSixteenBitClips) {
    // The largest weights and limits a script can give, on 16-bit samples of
    // large blocks: every cost stays ordered (no wrap), lsad 0 is allowed, and
    // the vector kernels still agree with the portable ones.
    VSNodeRef *clip = core.makeClip(pfYUV444P16, 256, 160, 3, qn::test::noiseFill(16, 8));
    const auto s = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    ASSERT_TRUE(s.ok()) << s.error;
    const int64_t huge = int64_t(1) << 40; // saturates to the 32-bit maximum
    const Args cases[] = {
        {{"lambda", huge}, {"lsad", huge}, {"badsad", huge}, {"plevel", 2}, {"pnew", 256}, {"pzero", 256},
         {"pglobal", 256}, {"blksize", 32}},
        {{"lambda", huge}, {"lsad", 0}, {"plevel", 1}, {"blksize", 16}, {"global", 1}},
        {{"lambda", 0}, {"lsad", 0}, {"badsad", 0}, {"badrange", -24}, {"blksize", 8}},
        {{"lambda", -huge}, {"lsad", -huge}, {"badsad", -huge}, {"blksize", 16}, {"trymany", 1}},
    };
    for (const Args &c : cases) {
        ASSERT_NO_FATAL_FAILURE(expectSameAtOpt0And1(core, s.clip, c, 3, ""));
    }
}

} // namespace
} // namespace qn::analysistest
