// Rate conversion arithmetic: output rate and frame count, source positions
// and times, the refusals, and the AssumeFPS + Cache wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "qn_test.h"
#include "render/frame_rate.h"

namespace qn {
namespace {

// Value initialisation clears the members not set below, so the conversion tests get a clip
// description from numbers alone, without a core or a real node.
VSVideoInfo clipInfo(int64_t fpsNum, int64_t fpsDen, int frames) {
    VSVideoInfo vi{};
    vi.fpsNum = fpsNum;
    vi.fpsDen = fpsDen;
    vi.width = 64;
    vi.height = 48;
    vi.numFrames = frames;
    return vi;
}

TEST(FrameRate, RatesCountsAndPositions) {
    // The position fraction is the clip's rate over the output rate in lowest terms. From
    // 24000/1001 to 30000/1001 it is 4/5; the last source frame, 4, then falls on output frame 4 *
    // 5 / 4 = 5, which gives 6 frames.
    struct Row {
        int64_t clipNum, clipDen;
        int frames;
        int64_t num, den;
        int64_t fpsNum, fpsDen, posNum, posDen;
        int32_t outFrames;
    } rows[] = {
        {25, 1, 100, 50, 1, 50, 1, 1, 2, 199},
        {25, 1, 100, 0, 1, 50, 1, 1, 2, 199},          // num 0: twice the clip's rate
        {25, 1, 100, 7, 0, 50, 1, 1, 2, 199},          // den 0 likewise
        {30, 1, 10, 75, 1, 75, 1, 2, 5, 23},           // 9 * 5 / 2 + 1
        {50, 1, 100, 25, 1, 25, 1, 2, 1, 50},
        {30000, 1001, 10, 0, 0, 60000, 1001, 1, 2, 19},
        {25, 1, 100, 50, 2, 25, 1, 1, 1, 100},         // reduced, nothing changes
        {24000, 1001, 5, 30000, 1001, 30000, 1001, 4, 5, 6},
    };
    for (const Row &r : rows) {
        FrameRateConversion c;
        std::string error;
        const VSVideoInfo vi = clipInfo(r.clipNum, r.clipDen, r.frames);
        // A refused row ends the test here, since the fields compared below have a meaning only
        // after a successful init.
        ASSERT_TRUE(frameRateConversionInit(c, r.num, r.den, vi, "FlowFPS", error))
            << error;
        EXPECT_EQ(c.fpsNum, r.fpsNum) << r.num << "/" << r.den;
        EXPECT_EQ(c.fpsDen, r.fpsDen) << r.num << "/" << r.den;
        EXPECT_EQ(c.positionNumerator, r.posNum) << r.num << "/" << r.den;
        EXPECT_EQ(c.positionDenominator, r.posDen) << r.num << "/" << r.den;
        EXPECT_EQ(c.numFrames, r.outFrames) << r.num << "/" << r.den;
    }
}

TEST(FrameRate, SourcePositionsAndTimes) {
    // The lambda returns a value, so it has to use EXPECT_TRUE: the ASSERT macros return without a
    // value and would not compile here.
    auto conv = [](int64_t clipNum, int64_t num) {
        FrameRateConversion c;
        std::string error;
        EXPECT_TRUE(frameRateConversionInit(c, num, 1, clipInfo(clipNum, 1, 100), "FlowFPS", error)) << error;
        return c;
    };
    // Output frame n lies at n * clipNum / num. For 30 to 75 and n = 3 that is 1.2: frame 1, and
    // 0.2 * 256 + 0.5 cut to 51. time256 runs up to 256 inclusive, so a fraction just below one
    // reaches 256 while the frame number stays put.
    const struct {
        int64_t clipNum, num;
        int n, delta;
        int64_t frame;
        int32_t time256;
    } rows[] = {
        {25, 50, 0, 1, 0, 0},     {25, 50, 1, 1, 0, 128},  {25, 50, 2, 1, 1, 0},  {25, 50, 197, 1, 98, 128},
        {30, 75, 1, 1, 0, 102},   // 0.4 * 256 + 0.5
        {30, 75, 2, 1, 0, 205},   {30, 75, 3, 1, 1, 51},
        {25, 50, 1, 2, 0, 64},    // delta 2: the time between frame and frame + 2
        {25, 50, 3, 3, 1, 42},    // 128 / 3
        {1000, 1001, 1, 1, 0, 256}, // a fraction of 0.999 rounds up to the later frame
    };
    for (const auto &r : rows) {
        const SourcePosition p = sourcePosition(conv(r.clipNum, r.num), r.n, r.delta);
        EXPECT_EQ(p.frame, r.frame) << r.clipNum << " to " << r.num << " n " << r.n;
        EXPECT_EQ(p.time256, r.time256) << r.clipNum << " to " << r.num << " n " << r.n;
    }
}

TEST(FrameRate, RefusalsInTheirOrder) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const std::string rate = "BlockFPS: The input clip must have a frame rate. Invoke AssumeFPS if necessary.";
    const std::string negative = "BlockFPS: num and den must not be negative.";
    const std::string large = "BlockFPS: num and den are too large for this clip.";
    const struct {
        int64_t clipNum, clipDen;
        int frames;
        int64_t num, den;
        // Refers to one of the three strings above, which therefore have to outlive the table.
        const std::string &message;
    } rows[] = {
        {0, 1, 10, 25, 1, rate},
        {30, 0, 10, 25, 1, rate},
        {0, 0, 10, -1, 1, rate},        // the rate test comes first
        {25, 1, 10, -1, 1, negative},
        {25, 1, 10, 25, -3, negative},
        {25, 1, 10, 0, -3, negative},   // tested before 0 means twice the rate
        {25, 1, 10, kMax, 1, large},    // the products fit, 9 x kMax does not
        {3, 1, 10, 1, kMax / 2, large}, // 3 * den past 64 bits
        {kMax / 2 + 1, 1, 10, 0, 1, large}, // twice the clip's rate past 64 bits
        {1, 1, 3000, int64_t(1) << 21, 1, large}, // 2999 * 2^21 + 1 frames: past the int range
        {1, 1, int(1) << 30, int64_t(1) << 40, 1, large}, // the span past 64 bits
    };
    for (const auto &r : rows) {
        FrameRateConversion c;
        std::string error;
        const VSVideoInfo vi = clipInfo(r.clipNum, r.clipDen, r.frames);
        EXPECT_FALSE(frameRateConversionInit(c, r.num, r.den, vi, "BlockFPS", error))
            << r.num << "/" << r.den;
        // The whole text is compared, including the filter name handed to init as its prefix.
        EXPECT_EQ(error, r.message) << r.num << "/" << r.den;
    }
    // The largest counts that still fit are accepted.
    FrameRateConversion c;
    std::string error;
    // 2047 * 2^20 + 1 is 2146435073, still within the int range. One more source frame would add
    // 2^20 and pass 2^31 - 1.
    EXPECT_TRUE(frameRateConversionInit(c, 1 << 20, 1, clipInfo(1, 1, 2048), "BlockFPS", error)) << error;
    EXPECT_EQ(c.numFrames, 2047 * (1 << 20) + 1);
}

TEST(FrameRate, WrapsTheFilterInAssumeFpsAndCache) {
    // Counted before the core exists and compared after the inner scope has destroyed it, so a
    // node, frame or map left behind shows up as a difference.
    const test::Live before = test::liveObjects();
    {
        test::Core core(1);
        VSNodeRef *clip = core.makeClip(pfGray8, 16, 16, 5);
        const VSAPI *api = core.api();

        VSMap *out = api->createMap();
        // The wrapper takes its input from the "clip" key of the output map and leaves the wrapped
        // node under the same key.
        api->propSetNode(out, "clip", clip, paReplace);
        EXPECT_TRUE(wrapInAssumeFpsAndCache(out, "FlowFPS", 60000, 1001, core.core(), api));
        ASSERT_EQ(api->getError(out), nullptr);
        int err = 0;
        VSNodeRef *wrapped = core.own(api->propGetNode(out, "clip", 0, &err));
        EXPECT_EQ(core.videoInfo(wrapped).fpsNum, 60000);
        EXPECT_EQ(core.videoInfo(wrapped).fpsDen, 1001);
        // Only the rate changes; the frame count remains that of the source clip.
        EXPECT_EQ(core.videoInfo(wrapped).numFrames, 5);
        test::Frame f = core.getFrame(wrapped, 2);
        EXPECT_TRUE(f);
        api->freeMap(out);

        out = api->createMap();
        api->propSetNode(out, "clip", clip, paReplace);
        // A rate of 0/1 is one AssumeFPS rejects, which drives the failure path: false is returned
        // and the error is left in the map.
        EXPECT_FALSE(wrapInAssumeFpsAndCache(out, "FlowFPS", 0, 1, core.core(), api));
        ASSERT_NE(api->getError(out), nullptr);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the wording that AssumeFPS appends open.
        EXPECT_EQ(std::string(api->getError(out)).rfind("FlowFPS: Failed to invoke AssumeFPS. Error message: ", 0), 0u)
            << api->getError(out);
        api->freeMap(out);
    }
    EXPECT_EQ(test::liveObjects(), before);
}

} // namespace
} // namespace qn
