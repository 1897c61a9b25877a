// Mask through the host: each kind's values from hand-made vectors, the
// unusable-vectors picture, GRAY input, the edge columns and rows beyond the
// blocks, the refusals, and invariance under opt and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vectors_fixture.h"

namespace qn::degraintest {
namespace {

class MaskTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    // A mask over a clip of `format` whose frame n carries blobFor(n).
    test::Result mask(int format, int width, int height, int block, const Args &extra,
                      const std::function<std::string(const MVAnalysisData &, int)> &blobFor, int frames = 3) {
        const VSFormat *f = core.format(format);
        clip = core.makeClip(format, width, height, frames, test::noiseFill(8, 4));
        record = recordFor(f, width, height, block, false, 1, 1, 8, 8);
        const MVAnalysisData r = record;
        VSNodeRef *vectors = handMadeVectors(core, frames, r, [r, blobFor](int n) { return blobFor(r, n); });
        Args args = {{"clip", clip}, {"vectors", vectors}};
        args.insert(args.end(), extra.begin(), extra.end());
        return core.invoke("qn", "Mask", args);
    }

    // Every sample of plane p of frame n equals value.
    std::string flat(VSNodeRef *out, int n, int p, uint32_t value) {
        Frame f = core.getFrame(out, n);
        if (!f)
            return core.frameError(out, n);
        for (int y = 0; y < f.height(p); y++)
            for (int x = 0; x < f.width(p); x++)
                if (f.sample(p, x, y) != value)
                    return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                           ") is " + std::to_string(f.sample(p, x, y));
        return "";
    }

    Core core;
    VSNodeRef *clip = nullptr;
    MVAnalysisData record{};
};

TEST_F(MaskTest, ComponentKindsMapThroughMl) {
    // Kind 3 at the default ml 100: 0, 100 and -200 give 128, 228 and 0 on
    // every plane; kind 4 reads the vertical component the same way.
    const int32_t vx[3] = {0, 100, -200};
    const uint32_t want[3] = {128, 228, 0};
    for (int kind : {3, 4}) {
        auto r = mask(pfYUV420P8, 32, 16, 8, {{"kind", kind}}, [&](const MVAnalysisData &rec, int n) {
            return kind == 3 ? uniformBlob(rec, true, vx[n], 7, 0) : uniformBlob(rec, true, 7, vx[n], 0);
        });
        ASSERT_TRUE(r.ok()) << r.error;
        for (int n = 0; n < 3; n++)
            for (int p = 0; p < 3; p++)
                EXPECT_EQ(flat(r.clip, n, p, want[n]), "") << "kind " << kind << " frame " << n;
    }
    // Kind 5 keeps the clip's luma and puts x into U and y into V.
    auto r = mask(pfYUV420P8, 32, 16, 8, {{"kind", 5}},
                  [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 100, -200, 0); });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, 1), core.getFrame(clip, 1)).find("plane 0"),
              std::string::npos);
    EXPECT_EQ(flat(r.clip, 1, 1, 228), "");
    EXPECT_EQ(flat(r.clip, 1, 2, 0), "");
}

TEST_F(MaskTest, LengthWithGammaZeroIsFull) {
    // pow(0, 0) is 1: zero vectors included.
    auto r = mask(pfYUV444P8, 16, 16, 8, {{"kind", 0}, {"gamma", 0.0}}, [](const MVAnalysisData &rec, int n) {
        return blockBlob(rec, true, {{0, 0, 0}, {n, 3, 0}, {-50, 0, 0}, {0, 0, 0}});
    });
    ASSERT_TRUE(r.ok()) << r.error;
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(flat(r.clip, 0, p, 255), "");
    // With gamma 1: 255 x sqrt(x^2 + y^2) / ml, so (0, 50) gives 127, the
    // whole vector at any time (time is for the cost and occlusion kinds).
    for (const double time : {100.0, 50.0, 0.0}) {
        auto g = mask(pfYUV444P8, 16, 16, 16, {{"kind", 0}, {"time", time}},
                      [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 30, -40, 0); });
        ASSERT_TRUE(g.ok()) << g.error;
        EXPECT_EQ(flat(g.clip, 0, 0, 127), "") << time;
    }
}

TEST_F(MaskTest, SadKindShowsTheBlockTheVectorLeadsBackTo) {
    // 2 x 2 blocks of 8 over 16 x 16: output sample (0, 0) is block 0 alone,
    // (15, 0) block 1, (0, 15) block 2, (15, 15) block 3. ml 100, 8x8: a SAD
    // s shows as 255 x s x 0.000625.
    const std::vector<BlockVector> v = {{8, 0, 1000}, {8, 0, 400}, {0, 0, 1600}, {0, -8, 100}};
    const auto value = [](int64_t sad) { return uint32_t(255.0 * double(sad) * (4.0 * double(1.0f / 100.0f)) / 64.0); };
    for (const double time : {100.0, 0.0}) {
        auto r = mask(pfYUV444P8, 16, 16, 8, {{"kind", 1}, {"time", time}},
                      [&](const MVAnalysisData &rec, int) { return blockBlob(rec, true, v); });
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 0);
        ASSERT_TRUE(f);
        // At time 100 each block its own; at time 0 each looks one block back
        // along its vector: block 1 (x 8) shows block 0's; block 0 would look
        // left of the grid and block 3 (y -8) below it, so both show their own.
        const uint32_t want[4] = {value(1000), value(time == 100.0 ? 400 : 1000), value(1600), value(100)};
        EXPECT_EQ(f.sample(0, 0, 0), want[0]) << time;
        EXPECT_EQ(f.sample(0, 15, 0), want[1]) << time;
        EXPECT_EQ(f.sample(0, 0, 15), want[2]) << time;
        EXPECT_EQ(f.sample(0, 15, 15), want[3]) << time;
    }
}

TEST_F(MaskTest, OcclusionKindMarksConvergingBlocks) {
    // Block 0 moves 8 right onto a still block 1: d 8, value 8 x 255 x 80 /
    // (ml x 8), on both blocks (forward vectors, T 0 at time 0). ml reaches
    // the mask as 1 / (1 / 100 in single precision), a little above 100, so
    // the value falls just short of 204.
    auto r = mask(pfGray8, 16, 8, 8, {{"kind", 2}, {"time", 0.0}},
                  [](const MVAnalysisData &rec, int) { return blockBlob(rec, true, {{8, 0, 0}, {0, 0, 0}}); });
    ASSERT_TRUE(r.ok()) << r.error;
    Frame f = core.getFrame(r.clip, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.sample(0, 0, 0), 203u);
    EXPECT_EQ(f.sample(0, 15, 7), 203u);
}

TEST_F(MaskTest, UnusableVectorsGiveFlatPictures) {
    for (int kind = 0; kind <= 5; kind++) {
        auto r = mask(pfYUV420P8, 32, 16, 8, {{"kind", kind}, {"ysc", 77}},
                      [](const MVAnalysisData &rec, int) { return uniformBlob(rec, false, 5, 5, 0); });
        ASSERT_TRUE(r.ok()) << r.error;
        if (kind == 5)
            EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, 0), core.getFrame(clip, 0)).find("plane 0"),
                      std::string::npos);
        else
            EXPECT_EQ(flat(r.clip, 0, 0, 77), "") << kind;
        EXPECT_EQ(flat(r.clip, 0, 1, 77), "") << kind;
        EXPECT_EQ(flat(r.clip, 0, 2, 77), "") << kind;
    }
    // A scene change: more than thscd2 blocks above thscd1.
    auto r = mask(pfYUV420P8, 32, 16, 8, {{"kind", 3}, {"ysc", 9}, {"thscd2", 0}},
                  [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 100000); });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(flat(r.clip, 0, 0, 9), "");
}

TEST_F(MaskTest, GrayClipGivesYuv444) {
    for (int kind : {3, 5}) {
        auto r = mask(pfGray8, 24, 16, 8, {{"kind", kind}},
                      [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 100, -200, 0); });
        ASSERT_TRUE(r.ok()) << r.error;
        const VSVideoInfo &vi = core.videoInfo(r.clip);
        EXPECT_EQ(vi.format->id, pfYUV444P8);
        EXPECT_EQ(flat(r.clip, 0, 1, 228), "");
        EXPECT_EQ(flat(r.clip, 0, 2, kind == 5 ? 0 : 228), "");
    }
}

TEST_F(MaskTest, SamplesBeyondTheBlocksRepeatTheLastCoveredOnes) {
    // 8x8 blocks over 21 x 13 (4:2:0): blocks cover 16 x 8, chroma 8 x 4 of 10 x 6.
    auto r = mask(pfYUV420P8, 20, 13, 8, {{"kind", 3}}, [](const MVAnalysisData &rec, int) {
        return blockBlob(rec, true, {{-100, 0, 0}, {100, 0, 0}});
    });
    ASSERT_TRUE(r.ok()) << r.error;
    Frame f = core.getFrame(r.clip, 0);
    ASSERT_TRUE(f);
    for (int p = 0; p < 3; p++) {
        const int cw = p ? 8 : 16, ch = p ? 4 : 8;
        SCOPED_TRACE(p);
        EXPECT_EQ(f.sample(p, 0, 0), 28u);
        EXPECT_EQ(f.sample(p, cw - 1, 0), 228u);
        for (int y = 0; y < f.height(p); y++)
            for (int x = 0; x < f.width(p); x++)
                ASSERT_EQ(f.sample(p, x, y), f.sample(p, std::min(x, cw - 1), std::min(y, ch - 1)))
                    << x << ", " << y;
    }
}

TEST_F(MaskTest, CreationRefusals) {
    const auto blob = [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Args extra;
        const char *message;
    };
    const Case cases[] = {
        {{{"gamma", -0.5}}, "Mask: gamma must not be negative."},
        {{{"gamma", nan}}, "Mask: gamma must not be negative."},
        {{{"kind", 6}, {"gamma", -1.0}}, "Mask: gamma must not be negative."},
        {{{"kind", -1}}, "Mask: kind must 0, 1, 2, 3, 4, or 5."},
        {{{"time", 100.5}}, "Mask: time must be between 0.0 and 100.0 (inclusive)."},
        {{{"time", nan}}, "Mask: time must be between 0.0 and 100.0 (inclusive)."},
        {{{"ysc", 256}, {"ml", 0.0}}, "Mask: ysc must be between 0 and 255 (inclusive)."},
        {{{"ml", 0.0}}, "Mask: ml must be greater than 0."},
        {{{"ml", -3.0}}, "Mask: ml must be greater than 0."},
        {{{"ml", nan}}, "Mask: ml must be greater than 0."},
        {{{"thscd1", 16321}}, "Mask: thscd1 can be at most 16320."},
    };
    for (const Case &c : cases) {
        auto r = mask(pfYUV420P8, 32, 16, 8, c.extra, blob);
        EXPECT_EQ(r.error, c.message);
    }
    EXPECT_TRUE(mask(pfYUV420P8, 32, 16, 8, {{"thscd1", 16320}}, blob).ok());

    // Clips the vectors do not describe: the planes are written to the record.
    const VSFormat *f420 = core.format(pfYUV420P8);
    struct ClipCase {
        int format, width, height;
        const char *message;
    };
    const ClipCase clips[] = {
        {pfYUV420P16, 32, 16, "Mask: input clip must be GRAY8, YUV420P8, YUV422P8, YUV440P8, or YUV444P8, with "
                              "constant dimensions."},
        {pfRGB24, 32, 16, "Mask: input clip must be GRAY8, YUV420P8, YUV422P8, YUV440P8, or YUV444P8, with constant "
                          "dimensions."},
        {pfYUV420P8, 40, 16, "Mask: clip and vectors have different widths."},
        {pfYUV420P8, 32, 8, "Mask: clip and vectors have different heights."},
        {pfYUV444P8, 32, 16, "Mask: clip and vectors have different horizontal subsampling."},
        {pfYUV422P8, 32, 16, "Mask: clip and vectors have different vertical subsampling."},
        {pfGray8, 32, 16, "Mask: clip and vectors have different horizontal subsampling."},
    };
    const MVAnalysisData rec = recordFor(f420, 32, 16, 8, false, 1, 1, 8, 8);
    VSNodeRef *vectors = handMadeVectors(core, 3, rec, [rec](int) { return uniformBlob(rec, true, 0, 0, 0); });
    for (const ClipCase &c : clips) {
        VSNodeRef *other = core.makeClip(c.format, c.width, c.height, 3);
        auto r = core.invoke("qn", "Mask", {{"clip", other}, {"vectors", vectors}});
        EXPECT_EQ(r.error, c.message) << c.format << " " << c.width << "x" << c.height;
    }
    // Blocks laid past the frame would be stretched past the planes.
    MVAnalysisData wide = rec;
    wide.blocksX = 5;
    VSNodeRef *wideVectors = handMadeVectors(core, 3, wide, [wide](int) { return uniformBlob(wide, true, 0, 0, 0); });
    EXPECT_EQ(core.invoke("qn", "Mask", {{"clip", core.makeClip(pfYUV420P8, 32, 16, 3)}, {"vectors", wideVectors}})
                  .error,
              "Mask: vectors holds impossible vectors: its blocks reach past the frame.");
    MVAnalysisData deep = rec;
    deep.bitsPerSample = 10;
    VSNodeRef *deepVectors = handMadeVectors(core, 3, deep, [deep](int) { return uniformBlob(deep, true, 0, 0, 0); });
    EXPECT_EQ(core.invoke("qn", "Mask", {{"clip", core.makeClip(pfYUV420P8, 32, 16, 3)}, {"vectors", deepVectors}})
                  .error,
              "Mask: clip and vectors have different bit depths.");
}

TEST_F(MaskTest, ExtremeVectorsStayInRange) {
    // A damaged blob's components: x^2 + y^2 and the kind-1 lookup need more
    // than 32 bits (the sanitizer build catches an overflow).
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    const std::vector<BlockVector> v = {{lo, lo, 5}, {hi, hi, -7}, {lo, hi, int64_t(1) << 62}, {0, lo, 0}};
    // Kind 0: a huge length; kind 1 at time 0: block 0 looks far outside the
    // grid and shows its own SAD of 5 (255 x sqrt(5 x 0.000625) = 14.25).
    const uint32_t wantCorner[2] = {255, 14};
    for (int kind : {0, 1}) {
        auto r = mask(pfYUV444P8, 16, 16, 8, {{"kind", kind}, {"time", 0.0}, {"gamma", 0.5}},
                      [&](const MVAnalysisData &rec, int) { return blockBlob(rec, true, v); });
        ASSERT_TRUE(r.ok()) << r.error;
        Frame f = core.getFrame(r.clip, 0);
        ASSERT_TRUE(f) << core.frameError(r.clip, 0);
        EXPECT_EQ(f.sample(0, 0, 0), wantCorner[kind]) << kind;
    }
}

TEST_F(MaskTest, ShortBlobFailsTheFrame) {
    auto r = mask(pfYUV420P8, 32, 16, 8, {}, [](const MVAnalysisData &rec, int n) {
        std::string b = uniformBlob(rec, true, 0, 0, 0);
        if (n == 1) {
            b.resize(b.size() - 16);
            writeBlobInt32(reinterpret_cast<uint8_t *>(b.data()), int32_t(b.size()));
        }
        return b;
    });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 0), "");
    EXPECT_EQ(core.frameError(r.clip, 1).rfind("Mask: frame 1 of vectors: ", 0), 0u) << core.frameError(r.clip, 1);
}

// Searched vectors of a panning texture, every kind: opt 0 and 1, one thread
// and several, give the same frames.
TEST_F(MaskTest, OptAndThreadsDoNotChangeTheResult) {
    for (int kind = 0; kind <= 5; kind++) {
        SCOPED_TRACE(kind);
        expectSameFramesWithOptAndThreads(5, [kind](Core &c, int opt) {
            VSNodeRef *src = c.makeClip(pfYUV420P8, 96, 64, 5, pannedTexture(8, Pan{1.5, 0.5}, 0, 1, 1, 1));
            Chain ch = makeChain(c, src, 1, {{"pel", 2}}, {{"overlap", 4}});
            if (!ch.error.empty())
                return test::Result{nullptr, ch.error};
            return c.invoke("qn", "Mask", {{"clip", src}, {"vectors", ch.vectors[1]}, {"kind", kind}, {"opt", opt},
                                           {"ml", 3.0}, {"gamma", 0.7}, {"time", 40.0}});
        });
    }
}

} // namespace
} // namespace qn::degraintest
