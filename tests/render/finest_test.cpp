// Finest through the host: the interleave against an independent reading of
// the super frame for every pel, depth and subsampling, the luma-only super
// clip, the refusals, the call by identifier that the flow filters make, and
// invariance under opt and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "vectors_fixture.h"

namespace qn::degraintest {
namespace {

// Each test builds a clip, runs it through Super and Finest, and checks the output frames or the
// error text. expectedSample is the reference: it computes where a sample must lie in the super
// frame, and compareWithLayout applies it to whole frames. The refusal cases go the other way,
// putting altered Super_* values on real super samples so that creation fails. The fixture loads
// the plugin into its own core before each of its tests, while the refusal and thread count checks
// work in a core handed to their callbacks.
class FinestTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }
    Core core;
};

// width is the super clip's width less both pads (one more than the source's
// when Super rounded an odd width up for subsampled chroma).
struct Layout {
    int width, height, hpad, vpad, pel;
    // False stands for a super clip made with chroma=0, for which planes 1 and 2 have a fixed
    // expected value at pel 2 and 4.
    bool chroma = true;
};

// Sample (ox, oy) of plane p of the Finest frame, read from the super frame
// by the layout alone: phase k = dy * pel + dx of the padded level 0 lies k
// padded heights below the plane's top. Samples past the interleaved region
// (an odd chroma width) repeat its last column and row.
uint32_t expectedSample(const Frame &sup, int p, int ox, int oy, const Layout &l) {
    const VSFormat *f = sup.format();
    // At pel 1 there is a single phase, so positions match one to one. This comes before the
    // chroma test, so a luma-only clip at pel 1 is compared with whatever its super frame holds in
    // the chroma planes.
    if (l.pel == 1)
        return sup.sample(p, ox, oy);
    // Mid grey is half the sample range: 128 at 8 bits, 32768 at 16.
    if (p > 0 && !l.chroma)
        return 1u << (f->bitsPerSample - 1);
    const int sw = p ? f->subSamplingW : 0, sh = p ? f->subSamplingH : 0;
    // Size and pad are shifted separately, because each loses its own odd bit. Width 46 with hpad
    // 3 and a chroma shift of 1 gives 23 + 2 * 1 = 25 columns, where shifting the padded width 52
    // would give 26.
    const int pw = (l.width >> sw) + 2 * (l.hpad >> sw), ph = (l.height >> sh) + 2 * (l.vpad >> sh);
    // With those 25 columns at pel 2, columns from 50 on read column 49. The row clamp matters as
    // much: at oy = pel * ph the quotient oy / pel would be ph, which is already the first row of
    // the next phase.
    ox = std::min(ox, l.pel * pw - 1);
    oy = std::min(oy, l.pel * ph - 1);
    // At pel 4, output sample (6, 9) has dx 2 and dy 1, so k = 1 * 4 + 2 = 6. It is read from
    // column 1, row 6 * ph + 2.
    const int k = (oy % l.pel) * l.pel + ox % l.pel;
    return sup.sample(p, ox / l.pel, k * ph + oy / l.pel);
}

// Returns an empty string when the frames agree, otherwise a description of the first mismatch
// only, so one misplaced phase does not flood the log. The loops run over the output's own plane
// sizes, which makes the columns and rows past the interleaved region part of the check.
std::string compareWithLayout(const Frame &out, const Frame &sup, const Layout &l) {
    for (int p = 0; p < out.numPlanes(); p++)
        for (int y = 0; y < out.height(p); y++)
            for (int x = 0; x < out.width(p); x++) {
                const uint32_t want = expectedSample(sup, p, x, y, l), got = out.sample(p, x, y);
                if (want != got)
                    return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                           "): " + std::to_string(got) + " instead of " + std::to_string(want);
            }
    return "";
}

TEST_F(FinestTest, InterleavesEveryPhaseOfLevelZero) {
    // 422 and 440 subsample in one direction each, so mixing up the two shifts shows there even
    // though 420 would hide it.
    const int formats[] = {pfGray8, pfGray16, pfYUV420P8, pfYUV420P16, pfYUV422P10, pfYUV440P8, pfYUV444P16};
    // The odd sizes and odd pads exercise the rounding in the chroma planes; the even ones include
    // a pad of 0.
    const Layout layouts[] = {{45, 31, 3, 5, 1}, {45, 31, 3, 5, 2}, {45, 31, 3, 5, 4},
                              {32, 24, 0, 2, 2}, {32, 24, 8, 8, 4}};
    for (int format : formats)
        for (const Layout &l : layouts) {
            SCOPED_TRACE("format " + std::to_string(format) + " " + std::to_string(l.width) + "x" +
                         std::to_string(l.height) + " pads " + std::to_string(l.hpad) + "," + std::to_string(l.vpad) +
                         " pel " + std::to_string(l.pel));
            // Noise makes a misplaced phase, row or column show up as a mismatch, where a flat
            // picture would hide it.
            VSNodeRef *clip = core.makeClip(format, l.width, l.height, 2, test::noiseFill(core.format(format)->bitsPerSample, 3));
            auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", l.pel}, {"hpad", l.hpad}, {"vpad", l.vpad}});
            ASSERT_TRUE(sup.ok()) << sup.error;
            auto fin = core.invoke("qn", "Finest", {{"super", sup.clip}});
            ASSERT_TRUE(fin.ok()) << fin.error;
            const VSVideoInfo &svi = core.videoInfo(sup.clip), &fvi = core.videoInfo(fin.clip);
            EXPECT_EQ(fvi.width, l.pel * svi.width);
            // The height cannot be derived from svi.height as the width is, because the super
            // frame stacks its phases vertically. For height 31, vpad 5 and pel 2 it is 2 * 41 =
            // 82.
            EXPECT_EQ(fvi.height, l.pel * (l.height + 2 * l.vpad));
            EXPECT_EQ(fvi.format, svi.format);
            EXPECT_EQ(fvi.numFrames, svi.numFrames);
            Layout frameLayout = l;
            // Takes the width Super really used: a padded width of 52 with hpad 3 gives 46 for a
            // source of 45.
            frameLayout.width = svi.width - 2 * l.hpad;
            for (int n = 0; n < 2; n++) {
                Frame s = core.getFrame(sup.clip, n), f = core.getFrame(fin.clip, n);
                ASSERT_TRUE(s && f) << core.frameError(fin.clip, n);
                EXPECT_EQ(compareWithLayout(f, s, frameLayout), "") << "frame " << n;
                if (n == 0) { // the super frame's properties travel with it
                    EXPECT_EQ(f.propInt("Super_pel"), l.pel);
                }
            }
            // The loops make 35 combinations, so each round gives back its three clips instead of
            // letting them pile up in the core.
            core.release(fin.clip);
            core.release(sup.clip);
            core.release(clip);
        }
}

// With a super clip of luma only, pel 2 and 4 have no chroma phases to
// interleave: the chroma planes are mid grey, never left unwritten.
TEST_F(FinestTest, LumaOnlySuperClipGivesGreyChroma) {
    for (int format : {pfYUV420P8, pfYUV444P16})
        for (int pel : {1, 2, 4}) {
            SCOPED_TRACE(std::to_string(format) + " pel " + std::to_string(pel));
            const int bits = core.format(format)->bitsPerSample;
            VSNodeRef *clip = core.makeClip(format, 40, 30, 1, test::noiseFill(bits, 5));
            auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}, {"chroma", 0}, {"hpad", 4}, {"vpad", 4}});
            ASSERT_TRUE(sup.ok()) << sup.error;
            auto fin = core.invoke("qn", "Finest", {{"super", sup.clip}});
            ASSERT_TRUE(fin.ok()) << fin.error;
            Frame s = core.getFrame(sup.clip, 0), f = core.getFrame(fin.clip, 0);
            ASSERT_TRUE(s && f);
            // The source width can be used directly here: 40 is even, so no rounding comes in.
            EXPECT_EQ(compareWithLayout(f, s, Layout{40, 30, 4, 4, pel, false}), "");
        }
}

// A super clip whose frame 0 carries the given Super_* values over a real
// super frame's samples.
VSNodeRef *superWithProperties(Core &core, VSNodeRef *realSuper, std::vector<std::pair<const char *, int64_t>> set,
                               const char *drop = nullptr) {
    const VSVideoInfo &vi = core.videoInfo(realSuper);
    // Both lambdas below capture this pointer, so the one frame lives as long as either of them.
    // They ignore the frame number, which gives every frame of the clip the samples and properties
    // of frame 0.
    auto frame = std::make_shared<Frame>(core.getFrame(realSuper, 0));
    return core.makeClip(
        vi.format, vi.width, vi.height, vi.numFrames,
        [frame](int, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
            // Copied row by row, since the two frames may have different strides.
            for (int y = 0; y < h; y++)
                std::memcpy(p + stride * y, frame->row(plane, y), size_t(w) * size_t(frame->format()->bytesPerSample));
        },
        [frame, set, drop](int, VSMap *props, const VSAPI *api) {
            // A null drop keeps all six properties.
            for (const char *key : {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv", "Super_levels"})
                if (!drop || std::strcmp(key, drop) != 0)
                    api->propSetInt(props, key, *frame->propInt(key), paReplace);
            // Runs after the copy, so a given value replaces the real one.
            for (const auto &[key, value] : set)
                api->propSetInt(props, key, value, paReplace);
        });
}

struct RefusalCase {
    const char *what;
    VSNodeRef *super;
    std::string error;
};

std::vector<RefusalCase> refusalCases(Core &core) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 2, test::noiseFill(8, 1));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 2}});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one.
    EXPECT_TRUE(sup.ok()) << sup.error;
    const std::string format =
        "Finest: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions.";
    const std::string missing = "Finest: required properties not found in first frame of super clip. Maybe clip "
                                "didn't come from qn.Super? Was the first frame trimmed away?";
    const std::string tooSmall = "Finest: super clip frames are too small for the layout its properties describe.";
    // Changes only the listed properties, so each row breaks one rule while the rest stays as
    // Super wrote it.
    auto with = [&](std::vector<std::pair<const char *, int64_t>> set) { return superWithProperties(core, sup.clip, set); };
    // The RGB and float clips lack the properties too, so their rows also fix that the format is
    // checked first. Pel 4 needs 16 phases where the pel 2 frame has 4. The huge values probe the
    // arithmetic: 2^40 cut to 32 bits is 0, and twice a vpad of 2^30 is one more than a 32-bit int
    // can hold.
    return {
        {"RGB", core.makeClip(pfRGB24, 64, 48, 2), format},
        {"float samples", core.makeClip(pfYUV444PS, 64, 48, 2), format},
        {"no Super properties", clip, missing},
        {"no Super_levels", superWithProperties(core, sup.clip, {}, "Super_levels"), missing},
        {"pel 3", with({{"Super_pel", 3}}), "Finest: Super_pel must be 1, 2 or 4, not 3."},
        {"pel 0", with({{"Super_pel", 0}}), "Finest: Super_pel must be 1, 2 or 4, not 0."},
        {"negative hpad", with({{"Super_hpad", -2}}), "Finest: Super_hpad and Super_vpad must not be negative."},
        {"negative vpad", with({{"Super_vpad", -2}}), "Finest: Super_hpad and Super_vpad must not be negative."},
        {"pel 4 phases in a pel 2 frame", with({{"Super_pel", 4}}), tooSmall},
        {"height past the frame", with({{"Super_height", 1 << 20}}), tooSmall},
        {"height beyond 32 bits", with({{"Super_height", int64_t(1) << 40}}), tooSmall},
        {"height 0", with({{"Super_height", 0}}), tooSmall},
        {"hpad wider than the frame", with({{"Super_hpad", 1 << 20}}), tooSmall},
        {"vpad past the frame", with({{"Super_vpad", 1 << 30}}), tooSmall},
    };
}

TEST(FinestRefusals, RefusesWhatItCannotLayOut) {
    // The case builder is passed as a function, so its clips can be made in the same core that
    // runs the call.
    expectEachRefusalReleasesEverything(refusalCases, [](Core &core, const RefusalCase &c) {
        return core.invoke("qn", "Finest", {{"super", c.super}});
    });
}

// The flow filters reach Finest from inside their own create: the plugin by
// its identifier, invoke with "super" and "opt", then std.Cache on "clip".
TEST_F(FinestTest, CallableByIdentifierThroughInvoke) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 48, 32, 3, test::noiseFill(8, 9));
    auto sup = core.invoke("qn", "Super", {{"clip", clip}, {"pel", 4}});
    ASSERT_TRUE(sup.ok()) << sup.error;
    auto direct = core.invoke("qn", "Finest", {{"super", sup.clip}});
    ASSERT_TRUE(direct.ok()) << direct.error;

    const VSAPI *api = core.api();
    VSPlugin *plugin = api->getPluginById("com.pellimor.quarnel", core.core());
    ASSERT_NE(plugin, nullptr);
    VSMap *args = api->createMap();
    api->propSetNode(args, "super", sup.clip, paReplace);
    // The direct call leaves opt at its default, so the final comparison also spans the two
    // settings.
    api->propSetInt(args, "opt", 0, paReplace);
    VSMap *res = api->invoke(plugin, "Finest", args);
    api->freeMap(args);
    ASSERT_EQ(api->getError(res), nullptr) << api->getError(res);
    // propGetNode returns a reference of its own, so the node outlives the map freed next.
    VSNodeRef *finest = core.own(api->propGetNode(res, "clip", 0, nullptr));
    api->freeMap(res);

    VSPlugin *stdPlugin = api->getPluginById("com.vapoursynth.std", core.core());
    ASSERT_NE(stdPlugin, nullptr);
    args = api->createMap();
    api->propSetNode(args, "clip", finest, paReplace);
    res = api->invoke(stdPlugin, "Cache", args);
    api->freeMap(args);
    ASSERT_EQ(api->getError(res), nullptr) << api->getError(res);
    VSNodeRef *cached = core.own(api->propGetNode(res, "clip", 0, nullptr));
    api->freeMap(res);
    EXPECT_EQ(test::compareClips(core, cached, direct.clip), "");

    // A refusal comes back through the same map.
    args = api->createMap();
    api->propSetNode(args, "super", clip, paReplace);
    res = api->invoke(plugin, "Finest", args);
    api->freeMap(args);
    ASSERT_NE(api->getError(res), nullptr);
    // rfind with position 0 tests for a prefix. The text belongs to the map, so it is read before
    // freeMap.
    EXPECT_EQ(std::string(api->getError(res)).rfind("Finest: required properties not found", 0), 0u);
    api->freeMap(res);
}

TEST_F(FinestTest, SameFramesWithOptAndThreadCount) {
    for (int format : {pfYUV420P8, pfYUV422P10})
        for (int pel : {2, 4}) {
            SCOPED_TRACE(std::to_string(format) + " pel " + std::to_string(pel));
            // The clip is built from the core passed in, not the fixture's, because nodes belong
            // to the core that made them.
            expectSameFramesWithOptAndThreads(6, [&](Core &c, int opt) {
                VSNodeRef *clip = c.makeClip(format, 40, 24, 6, test::noiseFill(c.format(format)->bitsPerSample, 4));
                auto sup = c.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}});
                // Hands back the failed result with its error instead of calling Finest without a
                // super clip.
                if (!sup.ok())
                    return sup;
                return c.invoke("qn", "Finest", {{"super", sup.clip}, {"opt", opt}});
            });
        }
}

} // namespace
} // namespace qn::degraintest
