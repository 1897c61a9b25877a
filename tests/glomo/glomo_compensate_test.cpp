// GlomoCompensate through the host: frames brought onto their neighbours by
// measured and by given motion, the offset rules, the per-plane transforms,
// the data frames that stop a chain, fields, and the creation and frame
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "analysis/vectors_format.h"
#include "glomo/glomo_motion.h"
#include "glomo/warp.h"
#include "glomo_fixture.h"

namespace qn::glomotest {
namespace {

using MotionOf = std::function<GlobalMotion(int n)>;

// The tests feed the filter either measured motion from GlomoAnalyse or, through dataClip, motion
// chosen per frame. The second way makes the expected picture and text exact, as no fit stands
// between the numbers and the result.
class GlomoCompensateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    // A data clip whose frame n carries motionOf(n) (a NaN component: that
    // property left out).
    VSNodeRef *dataClip(int frames, MotionOf motionOf) {
        // The data clip is 16x16 whatever the size of the clip compensated, since the filter takes
        // its motion from the frame properties. What has to match is the number of frames.
        return core.makeClip(pfGray8, 16, 16, frames, {}, [motionOf](int n, VSMap *props, const VSAPI *api) {
            const GlobalMotion m = motionOf(n);
            const std::pair<const char *, float> values[] = {
                {"Glomo_dx", m.dx}, {"Glomo_dy", m.dy}, {"Glomo_zoom", m.zoom}, {"Glomo_rot", m.rot}};
            // The four properties are set as they come, NaN and infinity included.
            // DataFrameWithoutMotionEndsTheRun needs this, for an absent property fails the frame
            // instead of ending the run; MissingDataPropertiesFailTheFrame builds its own clip for
            // that.
            for (auto [key, v] : values)
                api->propSetFloat(props, key, v, paReplace);
        });
    }
    // Appends the extra arguments behind clip and data, so they must not name these two again.
    // CreationChecksInOrder has to replace them and therefore goes through test::with.
    test::Result compensate(VSNodeRef *clip, VSNodeRef *data, const Args &extra = {}) {
        Args a = {{"clip", clip}, {"data", data}};
        a.insert(a.end(), extra.begin(), extra.end());
        return core.invoke("qn", "GlomoCompensate", a);
    }
    std::string info(VSNodeRef *clip, int n) {
        Frame f = core.getFrame(clip, n);
        EXPECT_TRUE(f) << core.frameError(clip, n);
        return f ? f.propData("GlomoCompensate_info").value_or("<none>") : "<no frame>";
    }

    Core core;
};

TEST_F(GlomoCompensateTest, BringsThePreviousFrameOntoThisOne) {
    const Motion pan{1.5, -0.5, 1.0, 0.0};
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 640, 360, 3, movingTexture(pan, 8, 1, 1));
    Vectors v = analyse(core, clip);
    ASSERT_EQ(v.error, "");
    auto measured = core.invoke("qn", "GlomoAnalyse", {{"clip", clip}, {"vectors", v.forward}});
    ASSERT_TRUE(measured.ok()) << measured.error;
    VSNodeRef *exact = dataClip(3, [](int) { return GlobalMotion{1.5f, -0.5f, 1.0f, 0.0f}; });
    // The measured motion may be off by a small part of a sample, which costs sharpness in the
    // match, so its floor is 38 dB against 43 dB for the exact numbers.
    for (auto [data, floor] : {std::pair{measured.clip, 38.0}, std::pair{exact, 43.0}}) {
        auto out = compensate(clip, data, {{"offset", 1.0}, {"subpixel", 2}});
        ASSERT_TRUE(out.ok()) << out.error;
        // Starts at 1, because with offset 1 frame 0 has no frame before it and would pass through
        // unchanged.
        for (int n = 1; n < 3; n++) {
            Frame warped = core.getFrame(out.clip, n), target = core.getFrame(clip, n),
                  previous = core.getFrame(clip, n - 1);
            ASSERT_TRUE(warped && target && previous);
            const double got = test::interiorPsnr(warped, target), before = test::interiorPsnr(previous, target);
            EXPECT_GE(got, floor) << "frame " << n << (data == exact ? " exact" : " measured");
            // The floor alone could be met by frames that hardly differ. Asking for 12 dB more
            // than the untouched previous frame shows that the warp moved it the right way: a
            // plain copy would gain 0, and a shift in the wrong direction would double the misfit.
            EXPECT_GE(got - before, 12.0) << "frame " << n << ": " << got << " against " << before;
        }
    }
}

// Built on GlomoAnalyse's data where every shift is below 0.01 (so each
// takes the seeded sign), the output is the same at one thread and on all
// cores, in order and reversed.
TEST_F(GlomoCompensateTest, SameOutputOnAnyThreadOnMeasuredNearZeroMotion) {
    const int frames = 8;
    // One whole run on a core of its own, from vectors to final hashes, so nothing computed by one
    // run can be reused by the next. The checks inside are EXPECT, as a lambda that returns a
    // value cannot use ASSERT.
    auto digests = [&](int threads, bool reverse) {
        Core c(threads);
        EXPECT_EQ(c.loadPlugin(QN_PLUGIN_PATH), "");
        // The record is a backward one, and the blobs are valid with zero vectors on all frames.
        // Every frame, frame 0 included, thus gets an accepted fit with the small signed shift, so
        // a sign that varied with threads or order would change the output.
        const MVAnalysisData r = degraintest::oneLevelRecord(320, 192, 8, 8, true, 1, 2, 8, 8);
        VSNodeRef *vectors = degraintest::handMadeVectors(c, frames, r, [r](int) {
            return degraintest::uniformBlob(r, true, 0, 0, 0);
        });
        VSNodeRef *clip = c.makeClip(pfYUV420P8, 320, 192, frames, test::noiseFill(8, 6));
        auto data = c.invoke("qn", "GlomoAnalyse", {{"clip", clip}, {"vectors", vectors}});
        EXPECT_TRUE(data.ok()) << data.error;
        auto out = c.invoke("qn", "GlomoCompensate", {{"clip", clip}, {"data", data.clip}, {"offset", 1.0}});
        EXPECT_TRUE(out.ok()) << out.error;
        std::vector<int> ns;
        for (int n = 0; n < frames; n++)
            ns.push_back(reverse ? frames - 1 - n : n);
        std::vector<Frame> got = c.getFramesAtOnce(out.clip, ns);
        std::vector<uint64_t> hashes(frames);
        // Each hash is stored under its frame number, not under its place in the request, so runs
        // in either order can be compared directly. A failed frame leaves 0.
        for (size_t k = 0; k < ns.size(); k++)
            hashes[size_t(ns[k])] = got[k] ? test::frameHash(got[k]) : 0;
        return hashes;
    };
    const std::vector<uint64_t> serial = digests(1, false);
    // The runs vary thread count and order separately and together, each against the run with one
    // thread in rising order.
    EXPECT_EQ(digests(0, true), serial);
    EXPECT_EQ(digests(0, false), serial);
    EXPECT_EQ(digests(1, true), serial);
}

TEST_F(GlomoCompensateTest, PassesFramesThroughWithoutAStep) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, test::noiseFill(8, 3));
    // The motion is well away from 0, so a frame that comes out unchanged below does so because no
    // step was taken, not because the step was too small to see.
    VSNodeRef *data = dataClip(4, [](int) { return GlobalMotion{2.0f, 1.0f, 1.0f, 0.0f}; });
    // No offset is passed here: the default one makes no step, and the frames must come out equal
    // to the source.
    auto zero = compensate(clip, data, {{"info", 0}});
    auto plus = compensate(clip, data, {{"offset", 1.0}});
    auto minus = compensate(clip, data, {{"offset", -1.0}});
    ASSERT_TRUE(zero.ok() && plus.ok() && minus.ok());
    for (int n = 0; n < 4; n++) {
        Frame a = core.getFrame(zero.clip, n), b = core.getFrame(clip, n);
        EXPECT_EQ(test::compareFrames(a, b), "") << n;
    }
    // Offset 1 on frame 0 and -1 on the last frame have no source frame.
    EXPECT_EQ(test::compareFrames(core.getFrame(plus.clip, 0), core.getFrame(clip, 0)), "");
    EXPECT_EQ(test::compareFrames(core.getFrame(minus.clip, 3), core.getFrame(clip, 3)), "");
    // The counterpart of the checks above: frame 1 does have a frame before it, so offset 1 has to
    // change it.
    EXPECT_NE(test::compareFrames(core.getFrame(plus.clip, 1), core.getFrame(clip, 1)), "");
    auto shown = compensate(clip, data, {{"offset", 1.0}});
    Frame f0 = core.getFrame(shown.clip, 0);
    EXPECT_FALSE(f0.propData("GlomoCompensate_info"));
}

// Every step of a run takes the same fraction: offset 2.5 makes three half
// steps, offset 1.25 two quarter steps.
TEST_F(GlomoCompensateTest, FractionScalesEveryStep) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 12, test::noiseFill(8, 5));
    VSNodeRef *two = dataClip(12, [](int) { return GlobalMotion{2.0f, -4.0f, 1.0f, 0.0f}; });
    VSNodeRef *one = dataClip(12, [](int) { return GlobalMotion{1.0f, -2.0f, 1.0f, 0.0f}; });
    // An offset of 2.5 is rounded up to 3 steps, each taking the fraction 0.5 of its motion. With
    // (2, -4) per frame that is three times (1, -2), so the picture must equal that of whole steps
    // through data of (1, -2).
    auto halves = compensate(clip, two, {{"offset", 2.5}});
    auto whole = compensate(clip, one, {{"offset", 3.0}});
    auto shown = compensate(clip, two, {{"offset", 2.5}, {"info", 1}}); // the text is drawn on the frame
    ASSERT_TRUE(halves.ok() && whole.ok() && shown.ok());
    EXPECT_EQ(test::compareFrames(core.getFrame(halves.clip, 5), core.getFrame(whole.clip, 5)), "");
    EXPECT_EQ(info(shown.clip, 5), "offset=2.50, 2 to 5, dx=3.00, dy=-6.00, rot=-0.000 zoom=1.00000");
    auto quarters = compensate(clip, two, {{"offset", 1.25}, {"info", 1}});
    ASSERT_TRUE(quarters.ok());
    // 1.25 rounds up to 2 steps, from frame 8 to 10, each with a quarter of (2, -4): twice (0.5,
    // -1) gives (1, -2). Scaling the last step alone would give (2.5, -5) instead.
    EXPECT_EQ(info(quarters.clip, 10), "offset=1.25, 8 to 10, dx=1.00, dy=-2.00, rot=-0.000 zoom=1.00000");
    // The offset is taken in single precision: a hair above 1 is 1, one
    // whole step from the frame before, not two steps of fraction 0.
    auto hair = compensate(clip, one, {{"offset", 1.0000000001}, {"info", 1}});
    ASSERT_TRUE(hair.ok());
    EXPECT_EQ(info(hair.clip, 3), "offset=1.00, 2 to 3, dx=1.00, dy=-2.00, rot=-0.000 zoom=1.00000");
    // A negative offset brings a later frame back with the motion inverted.
    auto back = compensate(clip, one, {{"offset", -0.5}, {"info", 1}});
    ASSERT_TRUE(back.ok());
    // An offset of -0.5 makes one step back from frame 4 to 3. Half of (1, -2) is (0.5, -1), and
    // its inverse is the (-0.5, 1) shown.
    EXPECT_EQ(info(back.clip, 3), "offset=-0.50, 4 to 3, dx=-0.50, dy=1.00, rot=-0.000 zoom=1.00000");
}

// A data frame with dx exactly 0, or with values that are no motion at all,
// stops the run: the source frame is resampled with the identity.
TEST_F(GlomoCompensateTest, DataFrameWithoutMotionEndsTheRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The first entry has a real dy, zoom and angle, so it shows that dx of exactly 0 is enough to
    // end a run. The others hold a NaN, an infinity, or a zoom that is 0 or negative.
    const GlobalMotion none[] = {{0.0f, 3.0f, 1.1f, 2.0f},  {nan, 1.0f, 1.0f, 0.0f}, {1.0f, inf, 1.0f, 0.0f},
                                 {1.0f, 1.0f, 0.0f, 0.0f},  {1.0f, 1.0f, -2.0f, 0.0f}, {1.0f, 1.0f, nan, 0.0f},
                                 {1.0f, 1.0f, 1.0f, -inf}};
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 6, test::noiseFill(8, 9));
    for (const GlobalMotion &bad : none) {
        SCOPED_TRACE(std::to_string(bad.dx) + " " + std::to_string(bad.dy) + " " + std::to_string(bad.zoom) + " " +
                     std::to_string(bad.rot));
        // Frame 3 carries the damage; frames 2 and 4 real motion.
        VSNodeRef *data = dataClip(6, [bad](int n) { return n == 3 ? bad : GlobalMotion{2.0f, 1.0f, 1.01f, 0.5f}; });
        // Both runs make two steps and cross data frame 3: offset 2 on frame 4 uses data frames 3
        // and 4, offset -2 on frame 1 uses 2 and 3. The other data frame in each holds real
        // motion, which must be dropped as well.
        for (auto [offset, n, src] : {std::tuple{2.0, 4, 2}, std::tuple{-2.0, 1, 3}}) {
            auto out = compensate(clip, data, {{"offset", offset}});
            auto shown = compensate(clip, data, {{"offset", offset}, {"info", 1}});
            ASSERT_TRUE(out.ok() && shown.ok()) << out.error;
            Frame got = core.getFrame(out.clip, n);
            ASSERT_TRUE(got) << core.frameError(out.clip, n);
            // The output has to equal the source frame src, not frame n. The run still picks its
            // source by the full offset, and the identity transform copies it exactly.
            EXPECT_EQ(test::compareFrames(got, core.getFrame(clip, src)), "") << offset;
            const std::string text = info(shown.clip, n);
            EXPECT_NE(text.find("dx=0.00, dy=0.00, rot=-0.000 zoom=1.00000"), std::string::npos) << text;
        }
    }
}

// Each plane is warped by the luma transform in its own grid, with the blur
// halved for horizontally subsampled chroma and the chroma fill at mid-grey.
TEST_F(GlomoCompensateTest, ChromaPlanesTakeTheirOwnTransform) {
    // The small sizes reach the edges of the chroma handling: 2x2 in 4:2:0 has chroma planes of a
    // single sample, 64x2 has a single chroma row, and 2x40 in 4:2:2 a single chroma column.
    struct Fmt {
        int id;
        int w, h;
    } formats[] = {{pfYUV420P8, 64, 48}, {pfYUV422P10, 64, 48}, {pfYUV444P16, 40, 30}, {pfGray8, 40, 30},
                   {pfYUV420P8, 2, 2}, {pfYUV420P8, 64, 2}, {pfYUV422P8, 2, 40}};
    // The three motions cover a shift with zoom in, a rotation with zoom out, and a shift of 30
    // samples, which lies wholly outside the pictures 2 samples wide and so depends on the
    // mirrored edges.
    const GlobalMotion motions[] = {{7.5f, -3.25f, 1.08f, 0.0f}, {-2.0f, 1.5f, 0.97f, 3.0f}, {30.0f, 0.0f, 1.0f, 0.0f}};
    for (const Fmt &fm : formats)
        for (const GlobalMotion &m : motions)
            for (int subpixel = 0; subpixel < 3; subpixel++) {
                const VSFormat *f = core.format(fm.id);
                VSNodeRef *clip = core.makeClip(fm.id, fm.w, fm.h, 2, test::noiseFill(f->bitsPerSample, 2));
                VSNodeRef *data = dataClip(2, [m](int) { return m; });
                auto out = compensate(clip, data, {{"offset", 1.0}, {"subpixel", subpixel}, {"mirror", 15}, {"blur", 4}});
                ASSERT_TRUE(out.ok()) << out.error;
                Frame got = core.getFrame(out.clip, 1), src = core.getFrame(clip, 0);
                ASSERT_TRUE(got && src) << core.frameError(out.clip, 1);
                const float cx = fm.w * 0.5f, cy = fm.h * 0.5f;
                // The expected planes are built with the project's own transform and warp kernels.
                // The test thus checks what the filter hands to them for each plane, not the
                // resampling itself.
                const MotionTransform t = motionToTransform(m, 1.0f, cx, cy, 1.0f, 1);
                for (int p = 0; p < f->numPlanes; p++) {
                    MotionTransform pt = t;
                    // In 4:2:0 both axes shrink alike, so the matrix terms stay and only the shift
                    // is halved: 7.5 luma samples are 3.75 chroma samples.
                    if (p && f->subSamplingW && f->subSamplingH) {
                        pt.dxc *= 0.5f;
                        pt.dyc *= 0.5f;
                    } else if (p && f->subSamplingW) {
                        // In 4:2:2 only x is halved. The terms that yield x, the shift and the
                        // part taken from y, are halved; the part of y taken from x doubles,
                        // because one chroma sample spans two luma samples. The vertical shift
                        // stays as it is.
                        pt.dxc *= 0.5f;
                        pt.dxy *= 0.5f;
                        pt.dyx *= 2.0f;
                    }
                    const int w = src.width(p), h = src.height(p), bytes = f->bytesPerSample;
                    std::vector<uint8_t> want(size_t(src.stride(p)) * h);
                    // Sized once from the luma width, which is enough for chroma too, since no
                    // plane is wider than luma.
                    std::vector<int32_t> work(warpWorkBytes(fm.w) / 4);
                    // The fill is 0 for luma and the middle of the range for chroma, 128 at 8 bits
                    // and 512 at 10. The blur of 4 becomes 2 where chroma is half as wide, so that
                    // it covers the same part of the picture.
                    selectWarpKernel(subpixel, f->bitsPerSample)(
                        want.data(), src.read(p), int(src.stride(p)), w, h, &pt, 15,
                        p ? 1 << (f->bitsPerSample - 1) : 0, work.data(), (p && f->subSamplingW) ? 2 : 4,
                        (1 << f->bitsPerSample) - 1);
                    // Compares w samples of each row and leaves out the padding up to the stride,
                    // whose content is not defined.
                    for (int y = 0; y < h; y++)
                        ASSERT_EQ(std::memcmp(got.row(p, y), want.data() + size_t(src.stride(p)) * y, size_t(w) * bytes), 0)
                            << "format " << fm.id << " plane " << p << " row " << y << " subpixel " << subpixel;
                }
            }
}

TEST_F(GlomoCompensateTest, FieldsShiftByHalfALine) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 5, test::noiseFill(8, 4), [](int n, VSMap *props, const VSAPI *api) {
        if (n != 4)
            api->propSetInt(props, "_Field", n % 2, paReplace);
    });
    // The data has no vertical motion, so any dy in the texts below comes from the parity alone.
    VSNodeRef *data = dataClip(5, [](int) { return GlobalMotion{1.0f, 0.0f, 1.0f, 0.0f}; });
    auto tff = compensate(clip, data, {{"offset", 1.0}, {"fields", 1}, {"tff", 1}, {"info", 1}});
    auto byProp = compensate(clip, data, {{"offset", 2.0}, {"fields", 1}, {"info", 1}});
    auto unmatched = compensate(clip, data, {{"offset", 1.0}, {"fields", 1}, {"matchfields", 0}, {"info", 1}});
    ASSERT_TRUE(tff.ok() && byProp.ok() && unmatched.ok());
    // Even frames read half a line higher: dy of the field aspect 0.5 is -1.
    EXPECT_EQ(info(tff.clip, 2), "offset=1.00, 1 to 2, dx=1.00, dy=-1.00, rot=-0.000 zoom=1.00000");
    EXPECT_EQ(info(tff.clip, 3), "offset=1.00, 2 to 3, dx=1.00, dy=1.00, rot=-0.000 zoom=1.00000");
    // Two steps double dx, but the parity shift enters once, so dy is -1 and not -2. The property
    // marks frame 3 as top, which gives the same sign as even frames have with tff.
    EXPECT_EQ(info(byProp.clip, 3), "offset=2.00, 1 to 3, dx=2.00, dy=-1.00, rot=-0.000 zoom=1.00000");
    // The same frame as in the first check, now with matchfields off: the parity shift is left out
    // and dy stays 0.
    EXPECT_EQ(info(unmatched.clip, 2), "offset=1.00, 1 to 2, dx=1.00, dy=0.00, rot=-0.000 zoom=1.00000");
    EXPECT_EQ(core.frameError(byProp.clip, 4),
              "GlomoCompensate: _Field property not found in input frame. Therefore, you must pass tff argument.");
}

TEST_F(GlomoCompensateTest, MissingDataPropertiesFailTheFrame) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 5);
    // Frame 2 ends with an integer zoom in place of the float one, and frame 3 lacks the angle.
    // Both must fail with the same message, so a property of the wrong type counts as not found.
    VSNodeRef *data = core.makeClip(pfGray8, 16, 16, 5, {}, [](int n, VSMap *props, const VSAPI *api) {
        for (const char *key : {"Glomo_dx", "Glomo_dy", "Glomo_zoom", "Glomo_rot"})
            if (!(n == 3 && std::string(key) == "Glomo_rot"))
                api->propSetFloat(props, key, 1.0, paReplace);
        if (n == 2)
            api->propSetInt(props, "Glomo_zoom", 1, paReplace); // wrong type
    });
    auto out = compensate(clip, data, {{"offset", 1.0}});
    ASSERT_TRUE(out.ok());
    const std::string message = "GlomoCompensate: required frame properties not found in data clip. Did data clip "
                                "really come from GlomoAnalyse or GlomoEstimate?";
    // With offset 1, frame n reads data frame n, so the damage in data frame 2 does not reach
    // frame 1.
    EXPECT_EQ(core.frameError(out.clip, 1), "");
    EXPECT_EQ(core.frameError(out.clip, 2), message);
    EXPECT_EQ(core.frameError(out.clip, 3), message);
    EXPECT_EQ(core.frameError(out.clip, 0), ""); // no data frame read
}

// The smallest pixaspect taken, whose square is the least float above 0,
// still moves the frames of a 96-row clip, either way in time; one a hair
// smaller is refused.
TEST_F(GlomoCompensateTest, SmallestAspectStillRenders) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 128, 96, 4, test::noiseFill(8, 7));
    // Zooms up to the room kept for them.
    VSNodeRef *data = dataClip(4, [](int n) { return GlobalMotion{1.5f, 0.0f, n == 2 ? 1.99f : 1.01f, 0.0f}; });
    // The square of 2.6469e-23 is about 7.006e-46, just under half of the least float above 0, and
    // rounds to 0. For 2.6471e-23 it is just over that half and rounds up to the least float,
    // which is why that value is taken below.
    EXPECT_EQ(compensate(clip, data, {{"pixaspect", 2.6469e-23}, {"offset", 1.0}}).error,
              "GlomoCompensate: pixaspect must be finite.");
    // Offset 1 brings the zoom of 1.99 into frame 2 as a single step. Offset -1.5 makes two half
    // steps back from frame 3 to frame 1 and passes the same data frame, this time with the motion
    // inverted.
    for (const double offset : {1.0, -1.5}) {
        test::Result r = compensate(clip, data, {{"pixaspect", 2.6471e-23}, {"offset", offset}});
        ASSERT_TRUE(r.ok()) << r.error;
        for (const int n : {1, 2}) {
            Frame f = core.getFrame(r.clip, n);
            ASSERT_TRUE(f) << n;
            EXPECT_EQ(glomotest::pictureFault(f), "") << "offset " << offset << ", frame " << n;
        }
    }
}

TEST_F(GlomoCompensateTest, CreationChecksInOrder) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 5);
    VSNodeRef *data = dataClip(5, [](int) { return GlobalMotion{1.0f, 0.0f, 1.0f, 0.0f}; });
    VSNodeRef *shortData = dataClip(4, [](int) { return GlobalMotion{1.0f, 0.0f, 1.0f, 0.0f}; });
    const std::string clipMessage = "GlomoCompensate: clip must have constant format and dimensions, integer sample "
                                    "type, bit depth up to 16, and it must be Gray, 420, 422, or 444, and not RGB.";
    const VSAPI *api = core.api();
    // The two numbers after the bit depth are the binary logarithms of the chroma subsampling
    // across and down: 0 and 1 halve the height alone, 2 and 0 quarter the width. Neither layout
    // is among those the message lists.
    const VSFormat *f440 = api->registerFormat(cmYUV, stInteger, 8, 0, 1, core.core());
    const VSFormat *f411 = api->registerFormat(cmYUV, stInteger, 8, 2, 0, core.core());
    // clip and data, with the given arguments replacing or added to them.
    auto withArgs = [&](const Args &given) { return test::with({{"clip", clip}, {"data", data}}, given); };
    // Where a case holds two faults, the message of the earlier check is expected. Together the
    // pairs fix the order: offset, subpixel, pixaspect, mirror, blur, then the clip's format.
    struct Case {
        Args args;
        std::string error;
    } cases[] = {
        {{{"offset", 10.5}, {"subpixel", 3}}, "GlomoCompensate: offset must be between -10.0 and 10.0 (inclusive)."},
        {{{"offset", std::nan("")}}, "GlomoCompensate: offset must be between -10.0 and 10.0 (inclusive)."},
        {{{"offset", -10.01}}, "GlomoCompensate: offset must be between -10.0 and 10.0 (inclusive)."},
        {{{"subpixel", 3}, {"pixaspect", 0.0}}, "GlomoCompensate: subpixel must be between 0 and 2 (inclusive)."},
        {{{"subpixel", -1}}, "GlomoCompensate: subpixel must be between 0 and 2 (inclusive)."},
        {{{"pixaspect", -1.0}, {"mirror", 16}}, "GlomoCompensate: pixaspect must be greater than 0."},
        {{{"pixaspect", std::nan("")}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", -INFINITY}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", 1e-50}}, "GlomoCompensate: pixaspect must be greater than 0."}, // 0 in single precision
        {{{"pixaspect", 1e-45}, {"fields", 1}}, "GlomoCompensate: pixaspect must be greater than 0."}, // halved
        {{{"pixaspect", 1e39}, {"mirror", 16}}, "GlomoCompensate: pixaspect must be finite."}, // infinite as a float
        {{{"pixaspect", INFINITY}}, "GlomoCompensate: pixaspect must be finite."},
        // Inverting a rotation squares the aspect, which overflows past
        // 1.8447e19 and is 0 from 2.6470e-23 down.
        {{{"pixaspect", 1.85e19}, {"mirror", 16}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", 3.7e19}, {"fields", 1}}, "GlomoCompensate: pixaspect must be finite."}, // halved
        {{{"pixaspect", 2.6469e-23}, {"mirror", 16}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", 1e-24}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", 5.29e-23}, {"fields", 1}}, "GlomoCompensate: pixaspect must be finite."}, // halved
        {{{"mirror", 16}, {"blur", -1}}, "GlomoCompensate: mirror must be between 0 and 15 (inclusive)."},
        {{{"mirror", -1}}, "GlomoCompensate: mirror must be between 0 and 15 (inclusive)."},
        {{{"blur", -1}, {"clip", core.makeClip(pfRGB24, 64, 48, 5)}}, "GlomoCompensate: blur must not be negative."},
        {{{"clip", core.makeClip(pfRGB24, 64, 48, 5)}}, clipMessage},
        {{{"clip", core.makeClip(f440, 64, 48, 5)}}, clipMessage},
        {{{"clip", core.makeClip(f411, 64, 48, 5)}}, clipMessage},
        {{{"clip", core.makeClip(pfGrayS, 64, 48, 5)}}, clipMessage},
        {{{"clip", core.makeClip(pfYUV444PS, 64, 48, 5)}}, clipMessage},
        {{{"data", shortData}}, "GlomoCompensate: data must have at least as many frames as clip."},
        // A step's zoom of up to 2 times cy / pixaspect overflows, once the
        // clip's size is known: below 1.4106e-37 for 24 rows above the centre.
        {{{"pixaspect", 1.40e-37}}, "GlomoCompensate: pixaspect must be finite."},
        {{{"pixaspect", 2.8e-37}, {"fields", 1}}, "GlomoCompensate: pixaspect must be finite."},
        // Backwards the aspect times that zoom overflows.
        {{{"pixaspect", 1.8e38}, {"offset", -1.5}}, "GlomoCompensate: pixaspect must be finite."},
    };
    for (const Case &c : cases) {
        // The whole message is compared here, not just its start, so a changed wording or an added
        // detail fails the test.
        EXPECT_EQ(core.invoke("qn", "GlomoCompensate", withArgs(c.args)).error, c.error);
    }
    // Not finite: pixaspect is refused as such whatever its sign, offset by its range.
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_EQ(core.invoke("qn", "GlomoCompensate", withArgs({{"pixaspect", bad}})).error,
                  "GlomoCompensate: pixaspect must be finite.");
        EXPECT_EQ(core.invoke("qn", "GlomoCompensate", withArgs({{"offset", bad}})).error,
                  "GlomoCompensate: offset must be between -10.0 and 10.0 (inclusive).");
    }
    // Values at or just inside the limits. The offsets a hair beyond 10 round to 10 in single
    // precision. 1.84e19 squared is 3.386e38, below the largest float, 3.403e38. With fields the
    // aspect is halved, so 5.2942e-23 and 3.68e19 become 2.6471e-23 and 1.84e19. The last entry
    // has more data frames than the clip needs.
    for (const Args &good : {Args{{"offset", -10.0}}, Args{{"offset", 10.0}, {"mirror", 15}, {"blur", 1 << 30}},
                             Args{{"offset", 10.0000000001}}, Args{{"offset", -10.0000000001}},
                             Args{{"pixaspect", 2.6471e-23}}, Args{{"pixaspect", 1.84e19}, {"offset", 1.5}},
                             Args{{"pixaspect", 5.2942e-23}, {"fields", 1}},
                             Args{{"pixaspect", 3.68e19}, {"fields", 1}},
                             Args{{"clip", core.makeClip(pfYUV422P16, 64, 48, 5)}}, Args{{"data", dataClip(9, [](int) {
                                                                                          return kNullMotion;
                                                                                      })}}}) {
        auto r = core.invoke("qn", "GlomoCompensate", withArgs(good));
        EXPECT_TRUE(r.ok()) << r.error;
        if (r.ok()) {
            // Creation alone is not enough, a frame must render as well. With offsets of 10 either
            // way the clip of 5 frames has no source for frame 2, so that frame passes through.
            EXPECT_EQ(core.frameError(r.clip, 2), "");
        }
    }
}

} // namespace
} // namespace qn::glomotest
