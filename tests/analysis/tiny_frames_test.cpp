// Analyse and Recalculate on frames of one block, one block and one sample,
// two blocks (a coarse level of one block) and one-block strips, without
// padding or with one sample of it, at every pel: every search type and dct
// mode, with and without chroma, in 8 and 16 bits. Where a level's bounds
// hold no vector (a plane as wide or as tall as the block, nothing padded)
// the blocks keep the zero vector; everywhere else every vector keeps its
// block inside the padded plane. Under the address sanitizer no candidate
// may read outside the super frame.
#include "analyse_fixture.h"

#include <cmath>
#include <string>

#include "super/super_frame.h"

namespace qn::analysistest {
namespace {

using qn::test::Args;
using qn::test::Frame;

struct Layout {
    const char *name;
    int formatId;
    int chroma;
};

// A texture moving by 1.5 samples right and one down per frame, so that
// the search has somewhere better than the zero vector to go.
qn::test::PlaneFill movingTexture(int bits) {
    return [bits](int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double X = x - 1.5 * n, Y = y - 1.0 * n;
                const double v = 128 + 60 * std::sin(0.9 * X + 0.4 * Y + plane) + 40 * std::cos(0.5 * X - 1.1 * Y);
                if (bits == 8)
                    p[y * stride + x] = uint8_t(v);
                else
                    reinterpret_cast<uint16_t *>(p + y * stride)[x] = uint16_t(v * 256);
            }
    };
}

struct Geometry {
    int width, height;
    int block; // square blocks
    int hpad, vpad;
    int pel;
};

// The settings: every dct mode at the hexagon search, every search type at
// dct 0 (SAD) and dct 5 (SATD). Odd search types try many candidates and
// re-search bad blocks by rings, even ones by the multi-hexagon.
struct Setting {
    int dct, search;
};
std::vector<Setting> settings() {
    std::vector<Setting> s;
    for (int dct = 0; dct <= 10; ++dct)
        s.push_back({dct, 4});
    for (int dct : {0, 5})
        for (int search = 0; search <= 7; ++search)
            if (search != 4)
                s.push_back({dct, search});
    return s;
}

// "" when every vector of every level keeps its block inside the padded
// plane the search may use (the zero vector always does), and levels whose
// bounds hold no vector keep the zero vector; else the first offence.
std::string vectorsOffence(const Frame &f, const Geometry &g, int ratioX, int ratioY, bool divided,
                           bool recalculated) {
    VectorFieldPyramid field;
    std::string error;
    if (!readBack(f, field, error))
        return "unreadable vectors: " + error;
    if (!field.valid)
        return "vectors not valid";
    const int levels = int(field.levels.size());
    for (int l = 0; l < levels; ++l) {
        const VectorFieldLevel &level = field.levels[size_t(l)];
        // A divided record adds the sub-blocks of the searched level 0 as level 0.
        const int lv = divided ? std::max(l - 1, 0) : l;
        const int w = levelPlaneSize(g.width, lv, ratioX, g.hpad);
        const int h = levelPlaneSize(g.height, lv, ratioY, g.vpad);
        // Analyse may use the level's share of the padding, Recalculate
        // (level 0 alone) all of it.
        const int hpad = recalculated ? g.hpad : g.hpad >> lv, vpad = recalculated ? g.vpad : g.vpad >> lv;
        const int pel = lv == 0 ? g.pel : 1;
        // The reader gives the coarse levels of a divided record the sub-block
        // size: the positions come from the searched block size.
        const int size = divided && l == 0 ? g.block / 2 : g.block;
        const size_t columns = size_t(level.blocksX);
        for (size_t i = 0; i < level.blocks.size(); ++i) {
            const int64_t bx = int64_t(i % columns) * size, by = int64_t(i / columns) * size;
            const int64_t minX = -pel * (hpad + bx), maxX = pel * (w + hpad - bx - size);
            const int64_t minY = -pel * (vpad + by), maxY = pel * (h + vpad - by - size);
            const BlockVector &v = level.blocks[i].vector;
            const bool empty = maxX <= minX || maxY <= minY;
            const bool inside = (v.x == 0 || (minX <= v.x && v.x < maxX)) && (v.y == 0 || (minY <= v.y && v.y < maxY));
            if ((empty && (v.x != 0 || v.y != 0)) || !inside)
                return "level " + std::to_string(l) + " block at (" + std::to_string(bx) + ", " +
                       std::to_string(by) + "): vector (" + std::to_string(v.x) + ", " + std::to_string(v.y) +
                       ") outside [" + std::to_string(minX) + ", " + std::to_string(maxX) + ") x [" +
                       std::to_string(minY) + ", " + std::to_string(maxY) + ")";
        }
    }
    return "";
}

const Layout kLayouts[] = {
    {"gray8", pfGray8, 0},
    {"yuv444p8", pfYUV444P8, 1},
    {"yuv420p8", pfYUV420P8, 1},
    {"yuv420p8_nochroma", pfYUV420P8, 0},
    {"yuv420p16", pfYUV420P16, 1},
    {"yuv444p16_nochroma", pfYUV444P16, 0},
};

// One test per layout, so that they run side by side. Every setting meets
// every geometry once, in the layouts by turns.
class TinyFrames : public ::testing::TestWithParam<size_t> {};

TEST_P(TinyFrames, VectorsStayInsideThePaddedPlane) {
    qn::test::Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    const size_t layoutIndex = GetParam();
    const Layout &layout = kLayouts[layoutIndex];
    const VSFormat *format = core.format(layout.formatId);
    const int ratioX = 1 << format->subSamplingW, ratioY = 1 << format->subSamplingH;
    const std::vector<Setting> all = settings();
    size_t geometryIndex = 0;
    for (int block : {4, 8}) {
        // One block; one more sample (a chroma unit where subsampled) across,
        // down and both; two blocks, with and without a sample more; strips.
        const int b = block, b2 = 2 * block;
        const int ux = ratioX, uy = ratioY;
        const int sizes[][2] = {{b, b},   {b + ux, b},        {b, b + uy}, {b + ux, b + uy},
                                {b2, b2}, {b2 + ux, b2 + uy}, {4 * b, b},  {b, 4 * b}};
        for (const auto &size : sizes)
            for (int pad : {0, 1})
                for (int pel : {1, 2, 4}) {
                    const Geometry g{size[0], size[1], block, pad, pad, pel};
                    VSNodeRef *clip = core.makeClip(layout.formatId, g.width, g.height, 2,
                                                    movingTexture(format->bitsPerSample));
                    const auto super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}, {"hpad", pad},
                                                                   {"vpad", pad}});
                    ASSERT_TRUE(super.ok()) << super.error;
                    for (size_t si = 0; si < all.size(); ++si) {
                        const size_t turn = si + geometryIndex;
                        if (turn % std::size(kLayouts) != layoutIndex)
                            continue;
                        const Setting &s = all[si];
                        // Divided blocks need 8 samples; 0, 1 and 2 by turns, and
                        // the vector kernels or the portable ones.
                        const size_t round = turn / std::size(kLayouts);
                        const int divide = block >= 8 ? int(round % 3) : 0;
                        const int opt = int(round / 3 % 2);
                        SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << " block " << block
                                                        << " pad " << pad << " pel " << pel << " dct " << s.dct
                                                        << " search " << s.search << " divide " << divide
                                                        << " opt " << opt);
                        const bool odd = s.search % 2 != 0;
                        const Args common = {{"super", super.clip}, {"dct", s.dct},           {"search", s.search},
                                             {"searchparam", 2},    {"chroma", layout.chroma}, {"divide", divide},
                                             {"opt", opt}};
                        Args analyse = common;
                        analyse.insert(analyse.end(), {{"blksize", block},
                                                       {"global", 1},
                                                       {"trymany", odd ? 1 : 0},
                                                       {"badsad", 1},
                                                       {"badrange", odd ? -2 : 2},
                                                       {"meander", 1}});
                        const auto analysed = core.invoke("qn", "Analyse", analyse);
                        ASSERT_TRUE(analysed.ok()) << analysed.error;
                        Args recalculate = common;
                        recalculate.insert(recalculate.end(),
                                           {{"vectors", analysed.clip}, {"blksize", block}, {"thsad", 0}});
                        const auto recalculated = core.invoke("qn", "Recalculate", recalculate);
                        ASSERT_TRUE(recalculated.ok()) << recalculated.error;
                        const Frame a = core.getFrame(analysed.clip, 1);
                        ASSERT_TRUE(a) << core.frameError(analysed.clip, 1);
                        EXPECT_EQ(vectorsOffence(a, g, ratioX, ratioY, divide != 0, false), "") << "Analyse";
                        const Frame r = core.getFrame(recalculated.clip, 1);
                        ASSERT_TRUE(r) << core.frameError(recalculated.clip, 1);
                        EXPECT_EQ(vectorsOffence(r, g, ratioX, ratioY, divide != 0, true), "") << "Recalculate";
                        core.release(recalculated.clip);
                        core.release(analysed.clip);
                    }
                    core.release(super.clip);
                    core.release(clip);
                    ++geometryIndex;
                }
    }
}

// The clips of the fault's report, through Compensate: a 4x4 GRAY clip
// searched in 4x4 blocks without padding, and a 320x8 strip searched in 8x8
// blocks with nothing padded above and below.
TEST(TinyFramesReported, BlocksKeepTheZeroVectorAndCompensate) {
    qn::test::Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    struct Case {
        int formatId;
        Geometry g;
        int dct;
    };
    const Case cases[] = {{pfGray8, {4, 4, 4, 0, 0, 1}, 0}, {pfYUV420P8, {320, 8, 8, 16, 0, 1}, 5}};
    for (const Case &c : cases) {
        const Geometry &g = c.g;
        SCOPED_TRACE(testing::Message() << g.width << "x" << g.height);
        VSNodeRef *clip = core.makeClip(c.formatId, g.width, g.height, 4, movingTexture(8));
        const auto super =
            core.invoke("qn", "Super", {{"clip", clip}, {"pel", g.pel}, {"hpad", g.hpad}, {"vpad", g.vpad}});
        ASSERT_TRUE(super.ok()) << super.error;
        const auto vectors =
            core.invoke("qn", "Analyse", {{"super", super.clip}, {"blksize", g.block}, {"dct", c.dct}});
        ASSERT_TRUE(vectors.ok()) << vectors.error;
        const auto compensated =
            core.invoke("qn", "Compensate", {{"clip", clip}, {"super", super.clip}, {"vectors", vectors.clip}});
        ASSERT_TRUE(compensated.ok()) << compensated.error;
        const VSFormat *format = core.format(c.formatId);
        for (int n = 1; n < 4; ++n) {
            const Frame v = core.getFrame(vectors.clip, n);
            ASSERT_TRUE(v) << core.frameError(vectors.clip, n);
            EXPECT_EQ(vectorsOffence(v, g, 1 << format->subSamplingW, 1 << format->subSamplingH, false, false), "");
            EXPECT_TRUE(core.getFrame(compensated.clip, n)) << core.frameError(compensated.clip, n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TinyFrames, ::testing::Range(size_t(0), std::size(kLayouts)),
                         [](const testing::TestParamInfo<size_t> &info) {
                             return std::string(kLayouts[info.param].name);
                         });

} // namespace
} // namespace qn::analysistest
