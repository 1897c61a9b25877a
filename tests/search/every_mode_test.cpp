// Every dct mode at every pel and search type, through Analyse and
// Recalculate, in 8 and 16 bits, with chroma, without it and on GRAY: the
// vectors do not depend on opt or on the number of host threads. Small
// frames that brighten and move by fractions keep every gate and weight
// busy, and the whole table quick under the sanitizers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qn_test.h"
#include "textured_super.h"

namespace qn::test {
namespace {

constexpr int kModes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

struct Layout {
    const char *name;
    int formatId;
    int chroma;
};

// The vectors blobs of frames 0 and 1 of Analyse and of Recalculate on its
// output, for every mode and search type, in one string per run.
std::vector<std::string> blobsOf(Core &core, const TexturedSuper &ts, const Layout &l, int opt) {
    VSNodeRef *super = makeTexturedSuper(core, ts);
    std::vector<std::string> out;
    auto take = [&](const Result &r) {
        if (!r.ok()) {
            ADD_FAILURE() << r.error;
            return;
        }
        for (int n = 0; n < 2; ++n) {
            Frame f = core.getFrame(r.clip, n);
            if (!f) {
                ADD_FAILURE() << core.frameError(r.clip, n);
                return;
            }
            out.push_back(f.propData(kVectorsKey).value_or(""));
        }
    };
    for (int dct : kModes) {
        for (int search = 0; search <= 7; ++search) {
            // Wider searches on odd types; a bad-block re-search of either kind.
            const Args common = {{"dct", dct}, {"search", search}, {"searchparam", 1 + search % 3}, {"opt", opt},
                                 {"chroma", l.chroma}};
            Args analyse = common;
            analyse.insert(analyse.end(), {{"super", super},
                                           {"levels", ts.levels},
                                           {"pelsearch", 1 + search % 2},
                                           {"badsad", 200},
                                           {"badrange", search % 2 ? -2 : 2},
                                           {"trymany", search == 3 ? 1 : 0}});
            const Result analysed = core.invoke("qn", "Analyse", analyse);
            take(analysed);
            if (!analysed.ok())
                continue;
            Args recalculate = common;
            recalculate.insert(recalculate.end(),
                               {{"super", super}, {"vectors", analysed.clip}, {"thsad", 50}, {"blksize", 4}});
            take(core.invoke("qn", "Recalculate", recalculate));
        }
    }
    return out;
}

// One test per layout, so that they run side by side.
class EveryModeLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(EveryModeLayout, VectorsDoNotDependOnOptOrThreads) {
    Core core, single(1);
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    ASSERT_EQ(single.loadPlugin(QN_PLUGIN_PATH), "");
    const Layout &l = GetParam();
    for (int pel : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "pel " << pel);
        TexturedSuper ts;
        ts.formatId = l.formatId;
        ts.width = 48;
        ts.height = 32;
        ts.hpad = ts.vpad = 8;
        ts.levels = 2;
        ts.frames = 3;
        ts.pel = pel;
        ts.shiftX = 2.5;
        ts.shiftY = -1.25;
        ts.lumaStep = 12;
        const auto portable = blobsOf(core, ts, l, 0);
        const auto vector = blobsOf(core, ts, l, 1);
        const auto oneThread = blobsOf(single, ts, l, 1);
        ASSERT_EQ(portable.size(), std::size(kModes) * 8 * 4);
        EXPECT_TRUE(portable == vector);
        EXPECT_TRUE(vector == oneThread);
        // Each mode's costs show in its vectors: none gives dct 0's blobs.
        const size_t perMode = 8 * 4;
        const std::vector<std::string> plain(portable.begin(), portable.begin() + ptrdiff_t(perMode));
        for (size_t m = 1; m < std::size(kModes); ++m)
            EXPECT_FALSE(std::vector<std::string>(portable.begin() + ptrdiff_t(m * perMode),
                                                  portable.begin() + ptrdiff_t((m + 1) * perMode)) == plain)
                << "dct " << kModes[m];
    }
}

const Layout kLayouts[] = {
    {"yuv420p8", pfYUV420P8, 1},  {"yuv420p8_nochroma", pfYUV420P8, 0}, {"gray8", pfGray8, 1},
    {"yuv420p16", pfYUV420P16, 1}, {"yuv420p16_nochroma", pfYUV420P16, 0}, {"gray16", pfGray16, 1},
};
INSTANTIATE_TEST_SUITE_P(Layouts, EveryModeLayout, ::testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

TEST(EveryMode, FieldShiftedZeroVectorsStayInsideUnpaddedFrames) {
    // No vertical padding, fields and an odd delta: the zero vector of the
    // top and bottom block rows points half a row outside the picture,
    // which the search prices without a range test. Under the address
    // sanitizer every read must stay inside the frame.
    Core core;
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    for (int pel : {2, 4}) {
        for (int tff : {0, 1}) {
            TexturedSuper ts;
            ts.width = 48;
            ts.height = 32;
            ts.hpad = 8;
            ts.vpad = 0;
            ts.levels = 2;
            ts.frames = 4;
            ts.pel = pel;
            ts.shiftX = 1.5;
            ts.lumaStep = 12;
            VSNodeRef *super = makeTexturedSuper(core, ts);
            for (int dct : kModes) {
                SCOPED_TRACE(testing::Message() << "pel " << pel << " tff " << tff << " dct " << dct);
                const Args common = {{"super", super}, {"dct", dct}, {"fields", 1}, {"tff", tff}};
                Args analyse = common;
                analyse.insert(analyse.end(), {{"levels", ts.levels}, {"delta", 1}});
                const Result analysed = core.invoke("qn", "Analyse", analyse);
                ASSERT_TRUE(analysed.ok()) << analysed.error;
                Args recalculate = common;
                recalculate.insert(recalculate.end(), {{"vectors", analysed.clip}, {"thsad", 0}});
                const Result recalculated = core.invoke("qn", "Recalculate", recalculate);
                ASSERT_TRUE(recalculated.ok()) << recalculated.error;
                for (int n = 0; n < 3; ++n) {
                    EXPECT_TRUE(core.getFrame(analysed.clip, n)) << core.frameError(analysed.clip, n);
                    EXPECT_TRUE(core.getFrame(recalculated.clip, n)) << core.frameError(recalculated.clip, n);
                }
            }
        }
    }
}

} // namespace
} // namespace qn::test
