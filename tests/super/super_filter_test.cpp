// The Super filter through the host: refusals, output sizes and properties,
// and whole super frames against the plain model.
#include "model.h"
#include "qn_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qn::test::Args;
using qn::test::Core;
using qn::test::Frame;

// Googletest builds a new fixture object for each test, so clips and filters made in one test are
// gone with its core before the next begins. A failed ASSERT in SetUp skips the test body, which
// therefore can rely on the plugin being loaded.
struct SuperFilter : ::testing::Test {
    Core core;
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    // ssw and ssh are shifts, not ratios: 1, 1 halves both chroma dimensions and 0, 0 keeps them.
    // Samples are integers here; the float format of the refusal test is registered directly.
    const VSFormat *fmt(int family, int bits, int ssw, int ssh) {
        return core.api()->registerFormat(family, stInteger, bits, ssw, ssh, core.core());
    }
    // The noise is masked to the format's bit depth, and the core keeps the node, so callers don't
    // free it. Calls with another seed give other samples, which matters where two clips must be
    // told apart.
    VSNodeRef *clip(const VSFormat *f, int w, int h, int frames = 2, uint32_t seed = 1) {
        return core.makeClip(f, w, h, frames, qn::test::noiseFill(f->bitsPerSample, seed));
    }
};

// The source planes of frame n as the model's images.
std::vector<qn::model::Image> sourcePlanes(const Frame &f) {
    std::vector<qn::model::Image> planes;
    for (int p = 0; p < f.numPlanes(); p++) {
        // Sized per plane, so the chroma images of a subsampled frame are smaller than the luma
        // image.
        qn::model::Image img(f.width(p), f.height(p));
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++)
                img.at(x, y) = int(f.sample(p, x, y));
        planes.push_back(img);
    }
    return planes;
}

// "" when every defined sample of the super frame equals the model's.
std::string compareWithModel(const Frame &super, const qn::model::Expected &e) {
    // A wrong frame size is reported by itself, since a sample mismatch would only be its
    // consequence.
    if (super.width(0) != e.superWidth || super.height(0) != e.superHeight)
        return "size " + std::to_string(super.width(0)) + "x" + std::to_string(super.height(0)) + " instead of " +
               std::to_string(e.superWidth) + "x" + std::to_string(e.superHeight);
    // The model's list sets the number of planes to compare, so a plane of the super frame beyond
    // that list isn't looked at.
    for (int p = 0; p < int(e.planes.size()); p++) {
        const auto &want = e.planes[p];
        // Must come before the sample loops: they run over the model's size and would read outside
        // a smaller plane.
        if (super.width(p) != want.w || super.height(p) != want.h)
            return "plane " + std::to_string(p) + " has another size";
        // Samples that the model marks as undefined are skipped. The first mismatch ends the
        // comparison, so the text names the topmost bad row of the first bad plane.
        for (int y = 0; y < want.h; y++)
            for (int x = 0; x < want.w; x++)
                if (e.defined[p].at(x, y) && int(super.sample(p, x, y)) != want.at(x, y))
                    return "plane " + std::to_string(p) + " x " + std::to_string(x) + " y " + std::to_string(y) +
                           ": " + std::to_string(super.sample(p, x, y)) + " instead of " +
                           std::to_string(want.at(x, y));
    }
    return "";
}

// Cases with several bad arguments pin down the order of the checks: with pel 3, sharp 7 and
// rfilter 9 together, only the pel message may appear.
TEST_F(SuperFilter, RefusesBadArgumentsInOrderAndReleasesNodes) {
    const VSFormat *yuv420 = fmt(cmYUV, 8, 1, 1);
    VSNodeRef *good = clip(yuv420, 64, 48);
    VSNodeRef *rgb = clip(fmt(cmRGB, 8, 0, 0), 64, 48);
    VSNodeRef *yuv410 = clip(fmt(cmYUV, 8, 2, 2), 64, 48);
    VSNodeRef *gray32 = core.makeClip(core.api()->registerFormat(cmGray, stFloat, 32, 0, 0, core.core()), 64, 48, 2);
    // One column is below the minimum of 2. The 4:2:0 clip on the next line has 3 rows, below its
    // minimum of 4, so one case tests the width and the other the height.
    VSNodeRef *tinyGray = clip(fmt(cmGray, 8, 0, 0), 1, 40);
    VSNodeRef *tiny420 = clip(yuv420, 40, 3);
    // Exactly twice the size of the good clip, so that with pel 2 only its format is wrong.
    VSNodeRef *otherFormat = clip(fmt(cmYUV, 8, 0, 0), 128, 96);
    // 130 columns are neither 2 * 64 = 128 nor, with the padding of 16 on both sides, 2 * 96 =
    // 192, so the width alone causes the refusal.
    VSNodeRef *oddPelclip = clip(yuv420, 130, 96);
    struct Case {
        Args args;
        std::string message;
        bool prefixOnly = false; // the message goes on with the sizes
    };
    const std::string clipMsg =
        "Super: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions.";
    // The clips created inside this table exist before the loop takes its first node count. The
    // pel of 2^32 + 2 has 2 in its low 32 bits and is refused only if it's checked before being
    // narrowed to int. Likewise an hpad of 1200000000 gives a width of 64 + 2 * 1200000000 =
    // 2400000064, more than a 32-bit int holds, and the message must still print it correctly.
    const Case cases[] = {
        {{{"clip", good}, {"pel", 3}}, "Super: pel must be 1, 2, or 4."},
        {{{"clip", good}, {"pel", 3}, {"sharp", 7}, {"rfilter", 9}}, "Super: pel must be 1, 2, or 4."},
        {{{"clip", good}, {"pel", int64_t(1) << 32 | 2}}, "Super: pel must be 1, 2, or 4."},
        {{{"clip", good}, {"sharp", -1}}, "Super: sharp must be between 0 and 2 (inclusive)."},
        {{{"clip", good}, {"sharp", 3}, {"rfilter", 9}}, "Super: sharp must be between 0 and 2 (inclusive)."},
        {{{"clip", good}, {"rfilter", 5}}, "Super: rfilter must be between 0 and 4 (inclusive)."},
        {{{"clip", good}, {"hpad", -1}}, "Super: hpad and vpad must not be negative."},
        {{{"clip", good}, {"vpad", -16}}, "Super: hpad and vpad must not be negative."},
        {{{"clip", rgb}}, clipMsg},
        {{{"clip", yuv410}}, clipMsg},
        {{{"clip", gray32}}, clipMsg},
        {{{"clip", tinyGray}}, "Super: input clip must be at least 2 x 2 pixels."},
        {{{"clip", tiny420}}, "Super: input clip must be at least 4 x 4 pixels."},
        {{{"clip", good}, {"pel", 1}, {"pelclip", otherFormat}},
         "Super: pelclip must have the same format as the input clip, and it must have constant dimensions."},
        // The argument checks come before the clip's, the clip's before the pelclip's, and the
        // pelclip's format before its dimensions.
        {{{"clip", rgb}, {"rfilter", 9}}, "Super: rfilter must be between 0 and 4 (inclusive)."},
        {{{"clip", rgb}, {"pelclip", otherFormat}}, clipMsg},
        {{{"clip", good}, {"pel", 2}, {"pelclip", clip(fmt(cmYUV, 8, 0, 0), 130, 96)}},
         "Super: pelclip must have the same format as the input clip, and it must have constant dimensions."},
        {{{"clip", good}, {"pel", 2}, {"pelclip", oddPelclip}},
         "Super: pelclip's dimensions must be multiples of the input clip's dimensions."},
        {{{"clip", good}, {"pel", 4}, {"pelclip", clip(yuv420, 128, 96)}},
         "Super: pelclip's dimensions must be multiples of the input clip's dimensions."},
        {{{"clip", good}, {"hpad", 1200000000}}, "Super: the super clip's frames would be too large (2400000064 x 494)."},
        {{{"clip", good}, {"pel", 4}, {"vpad", 100000000}}, "Super: the super clip's frames would be too large (", true},
        {{{"clip", good}, {"pel", 4}, {"hpad", 20000}, {"vpad", 20000}},
         "Super: the super clip's frames would be too large (40064 x ", true},
    };
    for (const auto &c : cases) {
        // Taken anew for each case, so a node left over by one refusal doesn't make the following
        // cases fail too.
        const auto before = qn::test::liveObjects();
        auto r = core.invoke("qn", "Super", c.args);
        if (c.prefixOnly)
            EXPECT_EQ(r.error.substr(0, c.message.size()), c.message) << r.error;
        else
            EXPECT_EQ(r.error, c.message);
        // invoke has freed both argument maps by now, so a higher count means that the refused
        // call kept a reference to one of its clips.
        EXPECT_EQ(qn::test::liveObjects().nodes, before.nodes) << c.message;
    }
}

TEST_F(SuperFilter, OutputSizesAndLevelCounts) {
    struct Case {
        int family, ssw, ssh, w, h;
        Args extra;
        // A superHeight of 0 stands for the 1080p case, whose height is summed up in the loop
        // below.
        int superWidth, superHeight, levels, modeyuv;
    };
    // The first case in numbers: the width is 64 + 2 * 16 = 96 and level 0 has 48 + 2 * 16 = 80
    // rows. With pel 2 there are 2 * 2 phases of it, 320 rows, followed by level 1 with 24 + 32 =
    // 56 and level 2 with 12 + 32 = 44, together 420. Levels of 0, below 0 or above the possible
    // number all give the maximum. The 4:2:0 clip stops after 5 levels, whereas the gray one goes
    // on through 3 and 2 rows to 6.
    const Case cases[] = {
        {cmYUV, 1, 1, 64, 48, {{"levels", 3}}, 96, 420, 3, 7},
        {cmYUV, 1, 1, 64, 48, {{"levels", 3}, {"pel", 1}}, 96, 180, 3, 7},
        {cmYUV, 1, 1, 64, 48, {{"levels", -3}}, 96, 4 * 80 + 56 + 44 + 38 + 36, 5, 7},
        {cmYUV, 1, 1, 64, 48, {{"levels", 0}}, 96, 4 * 80 + 56 + 44 + 38 + 36, 5, 7},
        {cmYUV, 1, 1, 64, 48, {{"levels", 99}}, 96, 4 * 80 + 56 + 44 + 38 + 36, 5, 7},
        {cmYUV, 1, 1, 64, 48, {{"levels", 2}, {"chroma", 0}}, 96, 376, 2, 1},
        {cmGray, 0, 0, 64, 48, {{"chroma", 1}}, 96, 4 * 80 + 56 + 44 + 38 + 35 + 34, 6, 1},
        // Odd sums grow by one with a chroma ratio of 2.
        {cmYUV, 1, 1, 63, 47, {{"hpad", 8}, {"vpad", 8}, {"pel", 1}, {"levels", 2}}, 80, 63 + 24 + 16 + 1, 2, 7},
        {cmYUV, 0, 0, 63, 47, {{"hpad", 8}, {"vpad", 8}, {"pel", 1}, {"levels", 2}}, 79, 63 + 24 + 16, 2, 7},
        // A padding below the ratio rounds the levels down.
        {cmYUV, 1, 1, 90, 90, {{"hpad", 0}, {"vpad", 0}, {"pel", 1}, {"levels", 3}}, 90, 90 + 44 + 22, 3, 7},
        {cmYUV, 1, 1, 1920, 1080, {{"pel", 2}}, 1952, 0, 10, 7},
    };
    for (const auto &c : cases) {
        VSNodeRef *src = clip(fmt(c.family, 8, c.ssw, c.ssh), c.w, c.h);
        Args args = c.extra;
        args.push_back({"clip", src});
        auto r = core.invoke("qn", "Super", args);
        ASSERT_TRUE(r.ok()) << r.error;
        const VSVideoInfo &vi = core.videoInfo(r.clip);
        int wantHeight = c.superHeight;
        if (wantHeight == 0) {
            // 1080p: 4 phases of 1112 rows, then levels 540, 270, 136, 68, 34, 18, 10, 6, 4 with 32 rows of padding.
            wantHeight = 4 * 1112;
            // Level 2 has 270 rows and half of that is 135, which 4:2:0 rounds up to 136. The nine
            // heights add up to 1086, their padding to 288, and with the 4448 rows of level 0 the
            // frame has 5822.
            for (int h : {540, 270, 136, 68, 34, 18, 10, 6, 4})
                wantHeight += h + 32;
        }
        EXPECT_EQ(vi.width, c.superWidth) << c.w << "x" << c.h;
        EXPECT_EQ(vi.height, wantHeight) << c.w << "x" << c.h;
        EXPECT_EQ(vi.numFrames, 2);
        // The clip's announced size and the real frame are checked separately, as the filter could
        // report one and allocate another. The properties are read from frame 0, the only one that
        // has them.
        Frame f0 = core.getFrame(r.clip, 0);
        ASSERT_TRUE(f0) << core.frameError(r.clip, 0);
        EXPECT_EQ(f0.width(0), c.superWidth);
        EXPECT_EQ(f0.propInt("Super_levels"), c.levels);
        EXPECT_EQ(f0.propInt("Super_modeyuv"), c.modeyuv);
    }
}

TEST_F(SuperFilter, OnlyFrameZeroCarriesTheLayoutProperties) {
    const VSFormat *f = fmt(cmYUV, 8, 1, 1);
    // Each source frame carries its own number, which shows below that the source's properties
    // reach the super frame and come from the right frame.
    VSNodeRef *src = core.makeClip(f, 32, 24, 3, qn::test::noiseFill(8), [](int n, VSMap *props, const VSAPI *api) {
        api->propSetInt(props, "SourceFrame", n, paReplace);
    });
    auto r = core.invoke("qn", "Super", {{"clip", src}, {"hpad", 8}, {"vpad", 4}, {"pel", 4}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame f0 = core.getFrame(r.clip, 0), f1 = core.getFrame(r.clip, 1);
    ASSERT_TRUE(f0 && f1);
    EXPECT_EQ(f0.propInt("Super_height"), 24);
    EXPECT_EQ(f0.propInt("Super_hpad"), 8);
    EXPECT_EQ(f0.propInt("Super_vpad"), 4);
    EXPECT_EQ(f0.propInt("Super_pel"), 4);
    EXPECT_EQ(f0.propInt("Super_modeyuv"), 7);
    // No levels argument was given, so this is the maximum for 32x24: the heights are 24, 12, 6
    // and, with 3 rounded up to an even number, 4.
    EXPECT_EQ(f0.propInt("Super_levels"), 4);
    EXPECT_EQ(f0.propInt("SourceFrame"), 0);
    // The host returns -1 for a missing key and 0 for one that exists without values, so this
    // demands that the key isn't there.
    for (const char *key : {"Super_height", "Super_hpad", "Super_vpad", "Super_pel", "Super_modeyuv", "Super_levels"})
        EXPECT_EQ(f1.propCount(key), -1) << key;
    EXPECT_EQ(f1.propInt("SourceFrame"), 1);
}

// Whole super frames of small clips of each subsampling and depth against the model.
TEST_F(SuperFilter, SuperFramesMatchTheModel) {
    struct Case {
        int family, bits, ssw, ssh, w, h;
        int hpad, vpad, pel, levels, sharp, rfilter, chroma, opt;
    };
    // The rows vary padding, pel and filters over the subsamplings and depths. A padding of 1 with
    // 4:2:0 leaves no chroma padding, since 1 / 2 is 0, and 4x4 is the smallest 4:2:0 clip
    // accepted. In the last two rows 64 samples of 8 bits and 32 of 16 bits both make 64 bytes a
    // row.
    const Case cases[] = {
        {cmGray, 8, 0, 0, 23, 17, 4, 3, 1, 0, 2, 2, 1, 1},
        {cmGray, 16, 0, 0, 20, 13, 3, 5, 2, 0, 1, 3, 1, 0},
        {cmYUV, 8, 1, 1, 30, 22, 16, 16, 2, 0, 2, 2, 1, 1},
        {cmYUV, 8, 1, 1, 30, 22, 1, 1, 2, 0, 0, 1, 1, 1},
        {cmYUV, 8, 1, 1, 30, 22, 0, 0, 4, 0, 2, 4, 1, 1},
        {cmYUV, 8, 1, 1, 26, 18, 3, 5, 4, 3, 0, 0, 1, 0},
        {cmYUV, 10, 1, 1, 26, 18, 4, 2, 4, 0, 2, 2, 1, 1},
        {cmYUV, 8, 1, 0, 34, 20, 6, 6, 2, 0, 1, 4, 1, 1},
        {cmYUV, 12, 1, 0, 21, 20, 5, 2, 2, 2, 2, 3, 1, 0},
        {cmYUV, 8, 0, 1, 19, 28, 2, 7, 4, 0, 2, 2, 1, 1},
        {cmYUV, 14, 0, 1, 24, 26, 8, 8, 2, 0, 0, 1, 1, 1},
        {cmYUV, 8, 0, 0, 17, 15, 8, 8, 2, 0, 2, 0, 1, 1},
        {cmYUV, 9, 0, 0, 17, 15, 2, 0, 4, 0, 1, 2, 1, 0},
        {cmYUV, 8, 1, 1, 30, 22, 16, 16, 2, 0, 2, 2, 0, 1},
        {cmYUV, 16, 1, 1, 28, 20, 4, 4, 1, 0, 2, 3, 1, 1},
        {cmYUV, 8, 1, 1, 4, 4, 0, 0, 4, 0, 2, 2, 1, 1},
        // No padding and a width of whole rows: level 0 is copied as one block.
        {cmGray, 8, 0, 0, 64, 10, 0, 2, 2, 0, 2, 2, 1, 1},
        {cmGray, 16, 0, 0, 32, 9, 0, 3, 1, 0, 2, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.family << " " << c.bits << " bits ss " << c.ssw << c.ssh
                                        << " " << c.w << "x" << c.h << " pads " << c.hpad << "," << c.vpad << " pel "
                                        << c.pel << " sharp " << c.sharp << " rfilter " << c.rfilter);
        const VSFormat *f = fmt(c.family, c.bits, c.ssw, c.ssh);
        // Cases of equal width and depth share their noise: 30 columns at 8 bits give seed 398
        // each time, so those results differ by their settings alone.
        VSNodeRef *src = clip(f, c.w, c.h, 2, uint32_t(c.w * 13 + c.bits));
        // Every setting is passed explicitly, which keeps the filter's defaults out of the
        // comparison. opt isn't copied to the model's settings below: the expected samples are the
        // same for both of its values.
        auto r = core.invoke("qn", "Super",
                             {{"clip", src}, {"hpad", c.hpad}, {"vpad", c.vpad}, {"pel", c.pel}, {"levels", c.levels},
                              {"sharp", c.sharp}, {"rfilter", c.rfilter}, {"chroma", c.chroma}, {"opt", c.opt}});
        ASSERT_TRUE(r.ok()) << r.error;
        qn::model::Settings s;
        s.width = c.w;
        s.height = c.h;
        // The model takes ratios where the format has shifts: a shift of 1 becomes a ratio of 2,
        // and 0 becomes 1.
        s.ratioX = 1 << c.ssw;
        s.ratioY = 1 << c.ssh;
        s.planes = f->numPlanes;
        s.bits = c.bits;
        s.hpad = c.hpad;
        s.vpad = c.vpad;
        s.pel = c.pel;
        s.levels = c.levels;
        s.sharp = c.sharp;
        s.rfilter = c.rfilter;
        s.chroma = c.chroma != 0;
        // Two frames, because frame 0 has the extra properties to write and frame 1 doesn't, while
        // the samples of both must match.
        for (int n = 0; n < 2; n++) {
            Frame in = core.getFrame(src, n), out = core.getFrame(r.clip, n);
            ASSERT_TRUE(in && out) << core.frameError(r.clip, n);
            const auto want = qn::model::superFrame(s, sourcePlanes(in));
            EXPECT_EQ(compareWithModel(out, want), "") << "frame " << n;
            // Compares the count really used; the case's own levels may be 0, which asks for the
            // maximum.
            if (n == 0) {
                EXPECT_EQ(out.propInt("Super_levels"), want.levels);
            }
        }
    }
}

TEST_F(SuperFilter, OptOffAndOnGiveIdenticalFrames) {
    // Runs 2 * 3 * 3 * 5 = 90 combinations. Unlike the model test this one has no independent
    // reference: it shows that both values of opt agree, not that either is right.
    for (int bits : {8, 10})
        for (int pel : {1, 2, 4})
            for (int sharp = 0; sharp <= 2; sharp++)
                for (int rfilter = 0; rfilter <= 4; rfilter++) {
                    VSNodeRef *src = clip(fmt(cmYUV, bits, 1, 1), 150, 78, 1, uint32_t(sharp + 5 * rfilter + 17 * pel));
                    Args args = {{"clip", src}, {"pel", pel}, {"sharp", sharp}, {"rfilter", rfilter}};
                    args.push_back({"opt", 0});
                    auto a = core.invoke("qn", "Super", args);
                    // Replaces the opt entry, which has to be the last one pushed; anything
                    // appended after it would be overwritten instead.
                    args.back() = {"opt", 1};
                    auto b = core.invoke("qn", "Super", args);
                    ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
                    Frame fa = core.getFrame(a.clip, 0), fb = core.getFrame(b.clip, 0);
                    // Only visible samples count here; bytes between the end of a row and the
                    // stride may differ.
                    EXPECT_EQ(qn::test::compareFrames(fa, fb), "")
                        << "bits " << bits << " pel " << pel << " sharp " << sharp << " rfilter " << rfilter;
                }
}

TEST_F(SuperFilter, PelclipSuppliesThePhases) {
    struct Case {
        int bits, pel;
        bool padded;
    };
    const Case cases[] = {{8, 2, false}, {8, 2, true}, {16, 4, false}, {10, 4, true}};
    const int w = 20, h = 12, hpad = 4, vpad = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << " pel " << c.pel << " padded " << c.padded);
        const VSFormat *f = fmt(cmYUV, c.bits, 1, 1);
        VSNodeRef *src = clip(f, w, h, 1, 3);
        // A pelclip may cover the bare picture or the padded one. At pel 2 that is 40x24 or, with
        // the padding of 4 and 2 on each side, 2 * 28 = 56 by 2 * 16 = 32.
        const int pw = c.pel * (c.padded ? w + 2 * hpad : w), ph = c.pel * (c.padded ? h + 2 * vpad : h);
        // Another seed than the source's, so a phase taken from the wrong clip shows up as wrong
        // samples.
        VSNodeRef *pelclip = clip(f, pw, ph, 1, 4);
        auto r = core.invoke("qn", "Super",
                             {{"clip", src}, {"pel", c.pel}, {"hpad", hpad}, {"vpad", vpad}, {"pelclip", pelclip}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame in = core.getFrame(src, 0), pel = core.getFrame(pelclip, 0), out = core.getFrame(r.clip, 0);
        ASSERT_TRUE(in && pel && out);
        for (int p = 0; p < 3; p++) {
            // One ratio serves both directions, which holds only because the format is 4:2:0. Luma
            // then has 28x16 padded samples, and chroma 10 + 2 * 2 = 14 by 6 + 2 * 1 = 8.
            const int rx = p ? 2 : 1;
            const int pwp = w / rx + 2 * (hpad / rx), php = h / rx + 2 * (vpad / rx);
            const int hp = hpad / rx, vp = vpad / rx;
            for (int k = 0; k < c.pel * c.pel; k++) {
                // Phases are numbered row by row: at pel 4, phase 6 is shifted by dx 2 and dy 1.
                const int dx = k % c.pel, dy = k / c.pel;
                for (int y = 0; y < php; y++)
                    for (int x = 0; x < pwp; x++) {
                        uint32_t want;
                        if (k == 0) {
                            // Phase 0 comes from the source clip even when a pelclip is given.
                            // Clamping repeats the edge in the padding: with hp 4, luma columns 0
                            // to 4 all show source column 0.
                            want = in.sample(p, std::clamp(x - hp, 0, w / rx - 1), std::clamp(y - vp, 0, h / rx - 1));
                        } else if (c.padded) {
                            // The pelclip brings its own padding, so nothing is clamped: at pel 2,
                            // x 3 with dx 1 reads column 7.
                            want = pel.sample(p, c.pel * x + dx, c.pel * y + dy);
                        } else {
                            // Clamp first, scale afterwards, so the padding repeats the edge
                            // sample of the same phase. At pel 2 and dx 1, luma x 0 clamps to 0
                            // and reads pelclip column 1; clamping the scaled position instead
                            // would give column 0.
                            const int sx = std::clamp(x - hp, 0, w / rx - 1), sy = std::clamp(y - vp, 0, h / rx - 1);
                            want = pel.sample(p, c.pel * sx + dx, c.pel * sy + dy);
                        }
                        // The phases lie below each other, so luma phase 3 starts at row 3 * 16 =
                        // 48. Coarser levels follow after the last phase and aren't compared here.
                        ASSERT_EQ(out.sample(p, x, k * php + y), want)
                            << "plane " << p << " phase " << k << " x " << x << " y " << y;
                    }
            }
        }
    }
}

// The bytes of a frame, stride included, plane after plane.
std::vector<uint8_t> frameBytes(const Frame &f) {
    std::vector<uint8_t> bytes;
    // Copies up to the stride, not to the width, so that the bytes behind the last sample take
    // part in the comparison as well.
    for (int p = 0; p < f.numPlanes(); p++)
        for (int y = 0; y < f.height(p); y++)
            bytes.insert(bytes.end(), f.row(p, y), f.row(p, y) + f.stride(p));
    return bytes;
}

// A super frame written into memory that held other bytes equals one written
// into zeroed memory, to the last byte of every row: what no phase plane
// covers (right of the coarser levels, below the last one, the planes that
// chroma 0 leaves out, the stride) is cleared. Nothing is cached, so each
// frame's planes go back to the host's pool and the next frame of the same
// size gets them.
TEST_F(SuperFilter, EveryByteIsWrittenWhateverTheMemoryHeld) {
    struct Case {
        int family, bits, ssw, ssh, w, h;
        Args args;
    };
    const Case cases[] = {
        {cmGray, 8, 0, 0, 37, 21, {{"pel", 4}, {"hpad", 0}, {"vpad", 0}}},
        {cmYUV, 16, 1, 1, 30, 22, {{"pel", 2}, {"chroma", 0}, {"levels", 2}}},
        {cmYUV, 8, 1, 1, 46, 30, {{"pel", 1}, {"rfilter", 3}, {"hpad", 3}, {"vpad", 5}}},
        {cmYUV, 10, 1, 0, 26, 18, {{"pel", 4}, {"rfilter", 0}, {"hpad", 7}, {"vpad", 1}}},
        {cmYUV, 8, 0, 0, 20, 16, {{"pel", 2}, {"rfilter", 4}, {"sharp", 0}}},
    };
    // A cached super frame would be handed out again in the second round without running the
    // filter, and the two results would be equal whatever it writes.
    core.api()->setMaxCacheSize(1, core.core());
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.family << " " << c.bits << " bits " << c.w << "x" << c.h);
        const VSFormat *f = fmt(c.family, c.bits, c.ssw, c.ssh);
        Args args = c.args;
        args.insert(args.begin(), {"clip", clip(f, c.w, c.h, 1, 7)});
        auto r = core.invoke("qn", "Super", args);
        ASSERT_TRUE(r.ok()) << r.error;
        const VSVideoInfo &vi = core.videoInfo(r.clip);
        std::vector<uint8_t> made[2];
        // Round 0 prepares memory full of zeros and round 1 memory full of 0xA5. A byte that the
        // filter leaves alone keeps these values and makes the two copies differ.
        for (int junk = 0; junk < 2; junk++) {
            const uint8_t value = junk ? 0xA5 : 0x00;
            // Has the format and size of the super frame, as the pool can only pass on buffers
            // that fit the request.
            VSNodeRef *filler = core.makeClip(f, vi.width, vi.height, 1,
                                              [value](int, int, uint8_t *p, ptrdiff_t stride, int, int h) {
                                                  // Covers the stride too, not just the visible width.
                                                  std::memset(p, value, size_t(stride) * size_t(h));
                                              });
            core.getFrame(filler, 0); // its planes go back to the pool at once
            Frame out = core.getFrame(r.clip, 0);
            ASSERT_TRUE(out) << core.frameError(r.clip, 0);
            // Copied out now, because out gives its planes back at the end of this round.
            made[junk] = frameBytes(out);
            core.release(filler);
        }
        EXPECT_TRUE(made[0] == made[1]);
    }
}

TEST_F(SuperFilter, PelOneNeverRequestsThePelclip) {
    const VSFormat *f = fmt(cmGray, 8, 0, 0);
    VSNodeRef *src = clip(f, 16, 16, 2);
    static std::atomic<int> requested{0};
    requested = 0;
    // 7x5 fits no multiple of 16x16, so the call also shows that the pelclip's size doesn't matter
    // at pel 1. The fill function runs when a frame of the clip is produced, which makes the
    // counter a record of requests.
    VSNodeRef *pelclip = core.makeClip(f, 7, 5, 2, [](int, int, uint8_t *, ptrdiff_t, int, int) { requested++; });
    auto r = core.invoke("qn", "Super", {{"clip", src}, {"pel", 1}, {"pelclip", pelclip}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame f0 = core.getFrame(r.clip, 1);
    ASSERT_TRUE(f0);
    // In rows: 16 + 32, 8 + 32, 4 + 32 and 2 + 32.
    EXPECT_EQ(f0.height(0), 48 + 40 + 36 + 34); // one phase and three coarser levels
    EXPECT_EQ(requested.load(), 0);
}

} // namespace

namespace {

// Frames requested all at once on a pool of threads equal those computed one
// by one: the frame callback keeps no state between calls.
TEST(SuperFilterThreads, ParallelFramesEqualSerialOnes) {
    constexpr int kFrames = 16;
    // parallel gets its full size here because the callbacks store by frame number and arrive in
    // no fixed order; serial grows in frame order. Equal positions thus mean equal frames.
    std::vector<uint64_t> serial, parallel(kFrames);
    qn::test::Core core(8);
    ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
    VSNodeRef *src = core.makeClip(pfYUV420P8, 96, 64, kFrames, qn::test::noiseFill(8, 9));
    // Two instances, so that the host's cache of one does not serve the other.
    auto a = core.invoke("qn", "Super", {{"clip", src}, {"pel", 4}, {"rfilter", 3}});
    auto b = core.invoke("qn", "Super", {{"clip", src}, {"pel", 4}, {"rfilter", 3}});
    ASSERT_TRUE(a.ok() && b.ok()) << a.error << b.error;
    for (int n = 0; n < kFrames; n++) {
        qn::test::Frame f = core.getFrame(a.clip, n);
        ASSERT_TRUE(f);
        serial.push_back(qn::test::frameHash(f));
    }
    // Shared by all callbacks, with m guarding left, failed and the hashes. It lives on this
    // function's stack, so the function must not return before the last callback is through with
    // it.
    struct Pending {
        std::mutex m;
        std::condition_variable cv;
        int left = kFrames;
        std::vector<uint64_t> *hashes;
        const VSAPI *api;
        bool failed = false;
    } pending;
    pending.hashes = &parallel;
    pending.api = core.api();
    for (int n = 0; n < kFrames; n++)
        core.api()->getFrameAsync(
            n, b.clip,
            [](void *user, const VSFrameRef *f, int n, VSNodeRef *, const char *) {
                auto *p = static_cast<Pending *>(user);
                uint64_t h = 0;
                if (f) {
                    // Takes over the reference and frees it at the end of this block. Both this
                    // and the hashing happen before the lock is taken, so the callbacks don't hold
                    // each other up.
                    qn::test::Frame frame(f, p->api);
                    h = qn::test::frameHash(frame);
                }
                // A failed frame still has to count down, or the wait below would never end; it
                // leaves a hash of 0 and sets failed.
                std::lock_guard<std::mutex> lock(p->m);
                if (!f)
                    p->failed = true;
                (*p->hashes)[n] = h;
                // Notifying while the lock is held keeps the waiting thread from seeing 0 and
                // destroying pending before notify_all has returned.
                if (--p->left == 0)
                    p->cv.notify_all();
            },
            &pending);
    std::unique_lock<std::mutex> lock(pending.m);
    // The condition is tested before sleeping, so callbacks that all finished earlier don't leave
    // this waiting for a signal already gone.
    pending.cv.wait(lock, [&] { return pending.left == 0; });
    EXPECT_FALSE(pending.failed);
    EXPECT_EQ(parallel, serial);
}

} // namespace
