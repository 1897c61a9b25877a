// FlowBlur through the host: the means along hand-made uniform motion for
// each blur and prec, the truncation, the frames passed through, the
// refusals, and invariance under opt and thread count.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vectors_fixture.h"

namespace qn::degraintest {
namespace {

class FlowBlurTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    struct Inputs {
        VSNodeRef *clip = nullptr, *super = nullptr, *mvbw = nullptr, *mvfw = nullptr;
        MVAnalysisData bw{}, fw{};
    };
    // A clip, its pel-1 super clip (pads 8) and uniform vectors: (bx, 0)
    // backward and (fx, 0) forward, with the given deltas.
    Inputs inputs(int format, int width, int height, int32_t bx, int32_t fx, int bwDelta = 1, int fwDelta = 1,
                  int frames = 5, test::PlaneFill fill = {}) {
        Inputs in;
        const VSFormat *f = core.format(format);
        in.clip = core.makeClip(format, width, height, frames, fill ? fill : test::noiseFill(f->bitsPerSample, 2));
        auto s = core.invoke("qn", "Super", {{"clip", in.clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}});
        EXPECT_TRUE(s.ok()) << s.error;
        in.super = s.clip;
        in.bw = recordFor(f, width, height, 8, true, bwDelta, 1, 8, 8);
        in.fw = recordFor(f, width, height, 8, false, fwDelta, 1, 8, 8);
        const MVAnalysisData bw = in.bw, fw = in.fw;
        in.mvbw = handMadeVectors(core, frames, bw, [bw, bx](int) { return uniformBlob(bw, true, bx, 0, 0); });
        in.mvfw = handMadeVectors(core, frames, fw, [fw, fx](int) { return uniformBlob(fw, true, fx, 0, 0); });
        return in;
    }
    test::Result blur(const Inputs &in, const Args &extra = {}) {
        Args a = {{"clip", in.clip}, {"super", in.super}, {"mvbw", in.mvbw}, {"mvfw", in.mvfw}};
        a.insert(a.end(), extra.begin(), extra.end());
        return core.invoke("qn", "FlowBlur", a);
    }

    Core core;
};

TEST_F(FlowBlurTest, MeanAlongBothVectors) {
    // Eight columns per frame: mvbw (8, 0), mvfw (-8, 0). Away from the side
    // edges (where the vectors are clamped) each sample is the truncating
    // mean of the samples at the listed column offsets.
    struct Case {
        double blur;
        int prec;
        std::vector<int> offsets;
    };
    const Case cases[] = {
        {200.0, 1, {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {100.0, 1, {-4, -3, -2, -1, 0, 1, 2, 3, 4}},
        {200.0, 2, {-8, -6, -4, -2, 0, 2, 4, 6, 8}},
        {0.0, 1, {0}},
    };
    for (const int format : {pfGray8, pfYUV444P16}) {
        constexpr int W = 48, H = 16;
        Inputs in = inputs(format, W, H, 8, -8);
        for (const Case &c : cases) {
            auto r = blur(in, {{"blur", c.blur}, {"prec", c.prec}});
            ASSERT_TRUE(r.ok()) << r.error;
            Frame out = core.getFrame(r.clip, 2), src = core.getFrame(in.clip, 2);
            ASSERT_TRUE(out) << core.frameError(r.clip, 2);
            for (int p = 0; p < out.numPlanes(); p++)
                for (int y = 0; y < H; y++)
                    for (int x = 8; x < W - 8; x++) {
                        uint64_t sum = 0;
                        for (int o : c.offsets)
                            sum += src.sample(p, x + o, y);
                        ASSERT_EQ(out.sample(p, x, y), sum / c.offsets.size())
                            << format << " blur " << c.blur << " prec " << c.prec << " plane " << p << ": " << x
                            << ", " << y;
                    }
            if (c.blur == 0.0) {
                EXPECT_EQ(test::compareFrames(out, src), "");
            }
        }
    }
}

TEST_F(FlowBlurTest, MeanTruncates) {
    // Columns alternate 10, 10, 11: blur 50 of vectors (4, 0) and (-4, 0)
    // takes x - 1, x, x + 1.
    const test::PlaneFill fill = [](int, int, uint8_t *p, ptrdiff_t stride, int w, int h) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p[y * stride + x] = uint8_t(x % 3 == 2 ? 11 : 10);
    };
    Inputs in = inputs(pfGray8, 32, 8, 4, -4, 1, 1, 5, fill);
    auto r = blur(in);
    ASSERT_TRUE(r.ok()) << r.error;
    Frame out = core.getFrame(r.clip, 1);
    ASSERT_TRUE(out);
    for (int x = 4; x < 28; x++)
        EXPECT_EQ(out.sample(0, x, 3), 10u) << x; // 31 / 3 and 30 / 3
}

TEST_F(FlowBlurTest, EndFramesAndUnusableVectorsPassThrough) {
    Inputs in = inputs(pfYUV420P8, 32, 16, 8, -8, 2, 2, 6);
    auto r = blur(in, {{"blur", 200.0}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n : {0, 1, 4, 5}) {
        Frame out = core.getFrame(r.clip, n), src = core.getFrame(in.clip, n);
        ASSERT_TRUE(out);
        EXPECT_EQ(out.get(), src.get()) << n;
    }
    EXPECT_NE(test::frameHash(core.getFrame(r.clip, 2)), test::frameHash(core.getFrame(in.clip, 2)));
    // Zero vectors: a copy; a scene change in mvfw: the frame itself.
    Inputs still = inputs(pfYUV420P8, 32, 16, 0, 0);
    auto z = blur(still, {{"blur", 200.0}});
    EXPECT_EQ(test::compareFrames(core.getFrame(z.clip, 2), core.getFrame(still.clip, 2)), "");
    const MVAnalysisData fw = still.fw;
    still.mvfw = handMadeVectors(core, 5, fw, [fw](int n) { return uniformBlob(fw, true, 3, 0, n == 3 ? 1 << 30 : 0); });
    auto s = blur(still, {{"thscd2", 0}});
    Frame out = core.getFrame(s.clip, 2), src = core.getFrame(still.clip, 2);
    EXPECT_EQ(out.get(), src.get());
}

TEST_F(FlowBlurTest, OutputTakesThePropertiesOfTheFinestFrame) {
    // The blurred frame n is a new frame with the properties of finest frame
    // n, which carries those of the frame the super clip was made from (here
    // tagged apart from the clip's), at pel 1 (the super clip itself) and 2.
    for (const int pel : {1, 2}) {
        SCOPED_TRACE("pel " + std::to_string(pel));
        Inputs in = inputs(pfYUV420P8, 32, 16, 8, -8);
        VSNodeRef *tagged = core.makeClip(pfYUV420P8, 32, 16, 5, test::noiseFill(8, 2),
                                          [](int n, VSMap *props, const VSAPI *api) {
                                              api->propSetInt(props, "QnTestFrame", 100 + n, paReplace);
                                          });
        auto s = core.invoke("qn", "Super", {{"clip", tagged}, {"pel", pel}, {"hpad", 8}, {"vpad", 8}});
        ASSERT_TRUE(s.ok()) << s.error;
        in.super = s.clip;
        for (MVAnalysisData *rec : {&in.bw, &in.fw})
            rec->pel = pel;
        const MVAnalysisData bw = in.bw, fw = in.fw;
        in.mvbw = handMadeVectors(core, 5, bw, [bw](int) { return uniformBlob(bw, true, 8, 0, 0); });
        in.mvfw = handMadeVectors(core, 5, fw, [fw](int) { return uniformBlob(fw, true, -8, 0, 0); });
        auto r = blur(in);
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 2);
        ASSERT_TRUE(out) << core.frameError(r.clip, 2);
        EXPECT_EQ(out.propInt("QnTestFrame"), 102);
    }
}

// A block larger than the picture leaves no block to move: every frame is
// the clip's own.
TEST_F(FlowBlurTest, VectorsWithNoBlocksPassEveryFrameThrough) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 5, pannedTexture(8, Pan{1.5, 0.5}, 0, 3, 1, 1));
    Chain c = makeChain(core, clip, 1, {{"pel", 2}});
    ASSERT_EQ(c.error, "");
    test::Result bw = noBlockVectors(core, c.super, c.vectors[0]), fw = noBlockVectors(core, c.super, c.vectors[1]);
    ASSERT_TRUE(bw.ok() && fw.ok()) << bw.error << fw.error;
    auto r = core.invoke("qn", "FlowBlur", {{"clip", clip}, {"super", c.super}, {"mvbw", bw.clip}, {"mvfw", fw.clip}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n = 0; n < 5; n++) {
        Frame out = core.getFrame(r.clip, n), in = core.getFrame(clip, n);
        ASSERT_TRUE(out) << core.frameError(r.clip, n);
        EXPECT_EQ(out.get(), in.get()) << "frame " << n;
    }
}

TEST_F(FlowBlurTest, ShortBlobFailsTheFrame) {
    Inputs in = inputs(pfGray8, 32, 16, 8, -8);
    const MVAnalysisData bw = in.bw;
    in.mvbw = handMadeVectors(core, 5, bw, [bw](int n) {
        std::string b = uniformBlob(bw, true, 0, 0, 0);
        if (n == 1) {
            b.resize(b.size() - 16);
            writeBlobInt32(reinterpret_cast<uint8_t *>(b.data()), int32_t(b.size()));
        }
        return b;
    });
    auto r = blur(in);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 1), "");
    EXPECT_EQ(core.frameError(r.clip, 2).rfind("FlowBlur: frame 1 of mvbw: ", 0), 0u) << core.frameError(r.clip, 2);
}

TEST_F(FlowBlurTest, CreationRefusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Inputs in = inputs(pfYUV420P8, 32, 16, 8, -8);
    struct Case {
        Args extra;
        const char *message;
    };
    const Case cases[] = {
        {{{"blur", 200.5}}, "FlowBlur: blur must be between 0 and 200 % (inclusive)."},
        {{{"blur", -1.0}, {"prec", 0}}, "FlowBlur: blur must be between 0 and 200 % (inclusive)."},
        {{{"blur", nan}}, "FlowBlur: blur must be between 0 and 200 % (inclusive)."},
        {{{"prec", 0}}, "FlowBlur: prec must be at least 1."},
        {{{"thscd1", 20000}}, "FlowBlur: thscd1 can be at most 16320."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blur(in, c.extra).error, c.message);

    EXPECT_EQ(blur(inputs(pfGray8, 32, 16, 8, -8, 1, 2)).error,
              "FlowBlur: mvbw and mvfw must be generated with the same delta.");
    // An mvbw with delta 0 and isb 0: its absolute reference is reported
    // first (before the deltas and its isb).
    Inputs abs = inputs(pfGray8, 32, 16, 8, -8);
    MVAnalysisData absolute = abs.fw;
    absolute.delta = 0;
    abs.mvbw = handMadeVectors(core, 5, absolute, [absolute](int) { return uniformBlob(absolute, true, 0, 0, 0); });
    EXPECT_EQ(blur(abs).error, "FlowBlur: cannot use motion vectors with absolute frame references.");
    Inputs swapped = inputs(pfGray8, 32, 16, 8, -8);
    std::swap(swapped.mvbw, swapped.mvfw);
    EXPECT_EQ(blur(swapped).error, "FlowBlur: mvbw must be generated with isb=True.");
    Inputs bothBack = inputs(pfGray8, 32, 16, 8, -8);
    bothBack.mvfw = bothBack.mvbw;
    EXPECT_EQ(blur(bothBack).error, "FlowBlur: mvfw must be generated with isb=False.");
    Inputs narrow = inputs(pfGray8, 32, 16, 8, -8);
    narrow.clip = core.makeClip(pfGray8, 31, 16, 5);
    EXPECT_EQ(blur(narrow).error, "FlowBlur: wrong source or super clip frame size.");
    // Both fields are read on mvbw's block grid: an mvfw of another grid
    // (a smaller block count over the same frame) is refused.
    Inputs grids = inputs(pfGray8, 32, 16, 8, -8);
    MVAnalysisData fewer = grids.fw;
    fewer.blocksX = 3;
    grids.mvfw = handMadeVectors(core, 5, fewer, [fewer](int) { return uniformBlob(fewer, true, 0, 0, 0); });
    EXPECT_EQ(blur(grids).error, "FlowBlur: mvbw and mvfw have different block counts.");
    auto lumaOnly = core.invoke("qn", "Super", {{"clip", in.clip}, {"pel", 1}, {"hpad", 8}, {"vpad", 8}, {"chroma", 0}});
    Inputs luma = in;
    luma.super = lumaOnly.clip;
    EXPECT_EQ(blur(luma).error, "FlowBlur: clip has chroma but super clip does not.");
}

// Searched vectors at pel 2 (so through Finest): opt 0 and 1, one thread and
// several, give the same frames.
TEST_F(FlowBlurTest, OptAndThreadsDoNotChangeTheResult) {
    for (const int format : {pfYUV420P8, pfGray16}) {
        SCOPED_TRACE(format);
        expectSameFramesWithOptAndThreads(5, [format](Core &c, int opt) {
            const VSFormat *f = c.format(format);
            VSNodeRef *src = c.makeClip(format, 80, 48, 5,
                                        pannedTexture(f->bitsPerSample, Pan{2.5, 1.0}, 2.0, 1, f->subSamplingW,
                                                      f->subSamplingH));
            Chain ch = makeChain(c, src, 1, {{"pel", 2}}, {{"overlap", 4}});
            if (!ch.error.empty())
                return test::Result{nullptr, ch.error};
            return c.invoke("qn", "FlowBlur", {{"clip", src}, {"super", ch.super}, {"mvbw", ch.vectors[0]},
                                               {"mvfw", ch.vectors[1]}, {"opt", opt}, {"blur", 150.0}});
        });
    }
}

} // namespace
} // namespace qn::degraintest
