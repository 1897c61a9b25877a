// The built-in filters: std.BlankClip, std.AssumeFPS, std.Cache and
// text.FrameProps.
#include "qn_test.h"

#include <gtest/gtest.h>

using qn::test::Core;
using qn::test::Frame;

namespace {

// Fills 8-bit planes only, with stride in bytes; the sum wraps at 256. Frame 1, plane 2, x 3, y 4
// gives 3 + 8 + 1 + 100 = 112, so mixed-up frames, rows or planes change the samples.
void ramp(int n, int plane, uint8_t *p, ptrdiff_t stride, int w, int h) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[y * stride + x] = uint8_t(x + y * 2 + n + plane * 50);
}

// Bounding box of the samples of plane 0 that differ between two frames.
struct Box {
    // The start values are inverted, so the first differing sample sets all four edges; x1 still
    // at -1 means none was found.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};
// Loops over the size of a, so b must be at least as large. Both corners of the box are inclusive.
Box diffBox(const Frame &a, const Frame &b, int plane = 0) {
    Box box;
    for (int y = 0; y < a.height(plane); y++)
        for (int x = 0; x < a.width(plane); x++)
            if (a.sample(plane, x, y) != b.sample(plane, x, y)) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x);
                box.y1 = std::max(box.y1, y);
            }
    return box;
}

} // namespace

TEST(HostBuiltins, BlankClipDefaultsAndArguments) {
    Core core(2);
    auto def = core.invoke("std", "BlankClip", {});
    ASSERT_TRUE(def.ok()) << def.error;
    const VSVideoInfo &vi = core.videoInfo(def.clip);
    EXPECT_EQ(vi.format->id, pfRGB24);
    EXPECT_EQ(vi.width, 640);
    EXPECT_EQ(vi.height, 480);
    EXPECT_EQ(vi.fpsNum, 24);
    EXPECT_EQ(vi.fpsDen, 1);
    EXPECT_EQ(vi.numFrames, 240);

    auto yuv = core.invoke("std", "BlankClip", {{"format", pfYUV420P10}, {"width", 32}, {"height", 16},
                                                {"length", 3}, {"fpsnum", 30000}, {"fpsden", 2002},
                                                {"color", std::vector<double>{64, 512, 1023}}});
    ASSERT_TRUE(yuv.ok()) << yuv.error;
    // 30000/2002 is reduced by 2, and the frame duration below is the inverse of the reduced rate.
    EXPECT_EQ(core.videoInfo(yuv.clip).fpsNum, 15000);
    EXPECT_EQ(core.videoInfo(yuv.clip).fpsDen, 1001);
    // Frame 2 is the last of three; 31,15 and 15,7 are the last samples of the 32x16 luma plane
    // and the 16x8 chroma plane.
    Frame f = core.getFrame(yuv.clip, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.sample(0, 31, 15), 64u);
    EXPECT_EQ(f.sample(1, 15, 7), 512u);
    EXPECT_EQ(f.sample(2, 0, 0), 1023u);
    EXPECT_EQ(f.propInt("_DurationNum"), 1001);
    EXPECT_EQ(f.propInt("_DurationDen"), 15000);

    // a clip gives the defaults
    VSNodeRef *src = core.makeClip(pfGray16, 20, 10, 7);
    // 300 would not fit in 8 bits, so this also shows that the depth came from src.
    auto like = core.invoke("std", "BlankClip", {{"clip", src}, {"color", std::vector<double>{300}}});
    ASSERT_TRUE(like.ok());
    EXPECT_EQ(core.videoInfo(like.clip).format->id, pfGray16);
    EXPECT_EQ(core.videoInfo(like.clip).numFrames, 7);
    EXPECT_EQ(core.getFrame(like.clip, 6).sample(0, 19, 9), 300u);

    // Several rows rely on the default format: two values do not suit three RGB planes, and 256 is
    // one past the 8-bit maximum. The width of 33 fails because 4:2:0 halves it.
    struct Bad {
        qn::test::Args args;
        const char *error;
    } bad[] = {
        {{{"format", 12345}}, "BlankClip: invalid format"},
        {{{"width", 0}}, "BlankClip: invalid format or dimensions specified"},
        {{{"length", 0}}, "BlankClip: invalid length"},
        {{{"fpsden", 0}}, "BlankClip: invalid framerate specified"},
        {{{"color", std::vector<double>{1, 2}}}, "BlankClip: invalid number of color values specified"},
        {{{"color", std::vector<double>{256, 0, 0}}}, "BlankClip: color value out of range"},
        {{{"format", pfYUV420P8}, {"width", 33}}, "BlankClip: the dimensions are not a multiple of the subsampling"},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(core.invoke("std", "BlankClip", b.args).error, b.error);
}

TEST(HostBuiltins, AssumeFpsChangesTheRateOnly) {
    Core core(2);
    VSNodeRef *clip = core.makeClip(pfGray8, 16, 8, 5, ramp);
    // 50/2 is reduced to 25/1, which makes each frame last 1/25 of a second.
    auto r = core.invoke("std", "AssumeFPS", {{"clip", clip}, {"fpsnum", 50}, {"fpsden", 2}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.videoInfo(r.clip).fpsNum, 25);
    EXPECT_EQ(core.videoInfo(r.clip).fpsDen, 1);
    EXPECT_EQ(core.videoInfo(r.clip).numFrames, 5);
    EXPECT_EQ(qn::test::compareClips(core, clip, r.clip), "");
    Frame f = core.getFrame(r.clip, 1);
    EXPECT_EQ(f.propInt("_DurationNum"), 1);
    EXPECT_EQ(f.propInt("_DurationDen"), 25);

    VSNodeRef *rate = core.makeClip(pfGray8, 16, 8, 1, {}, {}, 60000, 1001);
    auto fromSrc = core.invoke("std", "AssumeFPS", {{"clip", clip}, {"src", rate}});
    ASSERT_TRUE(fromSrc.ok()) << fromSrc.error;
    EXPECT_EQ(core.videoInfo(fromSrc.clip).fpsNum, 60000);
    EXPECT_EQ(core.videoInfo(fromSrc.clip).fpsDen, 1001);

    // The rate has to come from exactly one place: giving neither src nor fpsnum, or both, ends in
    // the same message. An explicit fpsnum of 0 counts as given and fails on its value instead.
    EXPECT_EQ(core.invoke("std", "AssumeFPS", {{"clip", clip}}).error, "AssumeFPS: need to specify source clip or fps");
    EXPECT_EQ(core.invoke("std", "AssumeFPS", {{"clip", clip}, {"fpsnum", 0}}).error,
              "AssumeFPS: invalid framerate specified");
    EXPECT_EQ(core.invoke("std", "AssumeFPS", {{"clip", clip}, {"src", rate}, {"fpsnum", 2}}).error,
              "AssumeFPS: need to specify source clip or fps");
}

TEST(HostBuiltins, CachePassesFramesThrough) {
    Core core(3);
    // Samples and Index both depend on the frame number, so a cache returning the wrong frame
    // would be noticed.
    VSNodeRef *clip = core.makeClip(pfYUV422P8, 24, 12, 6, ramp, [](int n, VSMap *props, const VSAPI *api) {
        api->propSetInt(props, "Index", n, paReplace);
    });
    auto r = core.invoke("std", "Cache", {{"clip", clip}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(qn::test::compareClips(core, clip, r.clip), "");
    EXPECT_EQ(core.getFrame(r.clip, 4).propInt("Index"), 4);
}

TEST(HostBuiltins, FramePropsDrawsTheNamedProperties) {
    Core core(2);
    auto props = [](int n, VSMap *m, const VSAPI *api) {
        api->propSetInt(m, "Answer", 42 + n, paReplace);
        api->propSetData(m, "Info", "pan 1.5\nzoom 1.0", -1, paReplace);
    };
    // With every sample at 100, any box found below comes from the drawn text.
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 160, 64, 2, qn::test::constantFill(100), props);
    auto r = core.invoke("text", "FrameProps", {{"clip", clip}, {"props", std::vector<std::string>{"Answer"}}});
    ASSERT_TRUE(r.ok()) << r.error;
    Frame src = core.getFrame(clip, 0), out = core.getFrame(r.clip, 0);
    Box box = diffBox(src, out);
    ASSERT_FALSE(box.empty());
    // one line of "Answer: 42" at the top left: ten 6x8 cells
    EXPECT_EQ(box.x0, 0);
    EXPECT_EQ(box.y0, 0);
    // Ten cells of 6 end at column 59. The digits of the value fill cells 8 and 9, counted from 0,
    // so passing column 48 shows that the number was drawn as well as the name.
    EXPECT_LT(box.x1, 60);
    EXPECT_LT(box.y1, 8);
    EXPECT_GT(box.x1, 48);
    // The 60x8 text covers 30x4 chroma samples; 40,10 lies at luma 80,20, outside it.
    EXPECT_EQ(out.sample(1, 0, 0), 128u) << "chroma under the text is neutral";
    EXPECT_EQ(out.sample(1, 40, 10), 100u) << "chroma away from the text is untouched";
    EXPECT_EQ(out.propInt("Answer"), 42) << "properties pass through";
    // another value draws other text
    Frame out1 = core.getFrame(r.clip, 1), src1 = core.getFrame(clip, 1);
    // Both source frames hold the same samples, but the text of frame 1 reads 43.
    EXPECT_NE(qn::test::compareFrames(out, out1), "");

    // a multi-line data property and bottom-right alignment, scaled
    auto info = core.invoke("text", "FrameProps",
                            {{"clip", clip}, {"props", std::vector<std::string>{"Info"}}, {"alignment", 3},
                             {"scale", 2}});
    ASSERT_TRUE(info.ok()) << info.error;
    Box ib = diffBox(src, core.getFrame(info.clip, 0));
    ASSERT_FALSE(ib.empty());
    EXPECT_EQ(ib.x1, 159);
    EXPECT_EQ(ib.y1, 63);
    // At scale 2 a line is 16 rows high. Two lines start no higher than row 32, while a single one
    // could not start above row 48.
    EXPECT_GE(ib.y0, 64 - 2 * 16);
    EXPECT_LT(ib.y0, 64 - 16) << "two lines of text";

    // a missing property draws nothing
    auto none = core.invoke("text", "FrameProps", {{"clip", clip}, {"props", std::vector<std::string>{"Nope"}}});
    // A name that no frame carries is not an error.
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(qn::test::compareFrames(src, core.getFrame(none.clip, 0)), "");

    EXPECT_EQ(core.invoke("text", "FrameProps", {{"clip", clip}, {"alignment", 10}}).error,
              "FrameProps: alignment must be between 1 and 9 (inclusive)");
}

// Checks that frames are produced, not what is drawn on them.
TEST(HostBuiltins, FramePropsHandlesEveryPlanarFormatAndTinyFrames) {
    Core core(2);
    // 3x2 is smaller than one 6x8 character cell, so the text cannot fit. The 4:2:2 clip may have
    // 9 rows because that format halves only the width.
    struct Case {
        int format, w, h;
    } cases[] = {{pfGray8, 3, 2}, {pfGray16, 200, 40}, {pfYUV444PS, 64, 16}, {pfRGB24, 64, 16},
                 {pfYUV410P8, 64, 16}, {pfYUV422P10, 7 * 2, 9}};
    for (const Case &c : cases) {
        VSNodeRef *clip = core.makeClip(c.format, c.w, c.h, 1, {}, [](int, VSMap *m, const VSAPI *api) {
            api->propSetFloat(m, "Value", 0.25, paReplace);
        });
        auto r = core.invoke("text", "FrameProps", {{"clip", clip}});
        ASSERT_TRUE(r.ok()) << r.error;
        // A successful invoke is not enough, as the drawing happens when a frame is requested.
        EXPECT_EQ(core.frameError(r.clip, 0), "") << c.format;
    }
}
