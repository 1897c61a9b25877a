// FlowInter through the host: the middle frames of a pan with every other
// frame dropped, the fallbacks at the clip's end and for unusable vectors,
// the kernel kind against FlowFPS's, the refusals in their order, unreadable
// vectors, and invariance under opt and thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "flow_fixture.h"

namespace qn::flowtest {
namespace {

class FlowInterTest : public PluginTest {};

TEST_F(FlowInterTest, RebuildsTheMiddleFramesOfADroppedPan) {
    const int kept = 5;
    DroppedPan p = makeDroppedPan(core, pfYUV420P8, 640, 360, kept);
    ASSERT_EQ(p.error, "");
    auto r = core.invoke("qn", "FlowInter", flowArgs(p, {{"time", 50.0}}));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(core.videoInfo(r.clip).numFrames, kept);
    const auto [flow, blend] = measureMiddleFrames(core, p, r.clip, [](int k) { return k; }, 40.0);
    EXPECT_GE(flow.psnr(), 40.0);
    EXPECT_GE(flow.psnr(), blend.psnr() + 10.0);
    std::printf("FlowInter time 50: PSNR-Y %.2f dB, blend %.2f dB\n", flow.psnr(), blend.psnr());
    // The last frame has no later frame: it blends with itself.
    Frame last = core.getFrame(r.clip, kept - 1), src = core.getFrame(p.kept, kept - 1);
    EXPECT_EQ(test::compareFrames(last, src), "");
}

// Frame k of the clip is 0 or 255 everywhere, alternating every `period`
// frames: a blend from 0 to 255 at t gives (255 * t) >> 8.
TEST_F(FlowInterTest, BlendsWhereVectorsAreUnusableOrTheLaterFrameIsMissing) {
    struct Row {
        const char *what;
        bool valid;
        int delta, period;
        double time;
        int blend;
        std::vector<std::pair<int, uint32_t>> samples; // output frame, value of every sample
        std::vector<int> passed;                      // output frames that are the clip's own
    };
    const Row rows[] = {
        {"unusable, time 50", false, 1, 1, 50.0, 1, {{0, 127}, {3, 127}, {7, 255}}, {}},
        {"unusable, time 33.3", false, 1, 1, 33.3, 1, {{0, 84}, {1, 170}}, {}},
        {"unusable, blend 0", false, 1, 1, 50.0, 0, {}, {0, 3, 7}},
        // Usable vectors, but frames 6 and 7 have no frame two later: 6 blends
        // with the last frame, 7, at t 64; 7 with itself.
        {"delta 2 at the end", true, 2, 1, 25.0, 1, {{6, 63}, {7, 255}}, {}},
        {"delta 2 at the end, blend 0", true, 2, 1, 25.0, 0, {}, {6, 7}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const int period = r.period;
        const bool valid = r.valid;
        HandMade h = makeHandMade(
            core, pfYUV420P8, 64, 48, 8, constantFrames([period](int n) { return (n / period) % 2 ? 255u : 0u; }),
            [valid](const MVAnalysisData &rec, int) { return degraintest::uniformBlob(rec, valid, 0, 0, 0); },
            r.delta, markFrames());
        ASSERT_EQ(h.error, "");
        auto out = core.invoke("qn", "FlowInter", flowArgs(h, {{"time", r.time}, {"blend", r.blend}}));
        ASSERT_TRUE(out.ok()) << out.error;
        for (const auto &[n, value] : r.samples) {
            Frame f = core.getFrame(out.clip, n);
            ASSERT_TRUE(f) << core.frameError(out.clip, n);
            EXPECT_EQ(uniformMismatch(f, value), "") << "frame " << n;
            EXPECT_EQ(f.propInt("Marker"), n) << "a blend takes the earlier frame's properties";
        }
        for (int n : r.passed) {
            Frame f = core.getFrame(out.clip, n), src = core.getFrame(h.clip, n);
            EXPECT_EQ(test::compareFrames(f, src), "") << "frame " << n;
            EXPECT_EQ(f.propInt("Marker"), n);
        }
    }
}

// Vectors of no blocks (a block larger than the picture) are never usable:
// frame n is the time blend of n and n + 1, 127 everywhere at time 50 as the
// frames alternate 0 and 255 (the last frame blends with itself), or with
// blend 0 frame n itself.
TEST_F(FlowInterTest, VectorsWithNoBlocksGiveTheBlendOrTheFrame) {
    HandMade h = alternatingWithNoBlockVectors(core);
    ASSERT_EQ(h.error, "");
    for (int blend : {1, 0}) {
        auto out = core.invoke("qn", "FlowInter", flowArgs(h, {{"time", 50.0}, {"blend", blend}}));
        ASSERT_TRUE(out.ok()) << out.error;
        for (int n = 0; n < 4; n++) {
            Frame f = core.getFrame(out.clip, n), src = core.getFrame(h.clip, n);
            ASSERT_TRUE(f) << core.frameError(out.clip, n);
            EXPECT_EQ(f.propInt("Marker"), n);
            EXPECT_EQ(blend && n < 3 ? uniformMismatch(f, 127) : test::compareFrames(f, src), "")
                << "blend " << blend << " frame " << n;
        }
    }
}

TEST_F(FlowInterTest, TimeOneHundredStillRendersThroughTheKernels) {
    // Zero vectors and clear masks: at t 256 every sample is the later
    // frame's, in a new frame with the earlier frame's properties.
    HandMade h = makeHandMade(
        core, pfYUV420P8, 64, 48, 4, test::noiseFill(8),
        [](const MVAnalysisData &rec, int) { return degraintest::uniformBlob(rec, true, 0, 0, 0); }, 1, markFrames());
    ASSERT_EQ(h.error, "");
    auto out = core.invoke("qn", "FlowInter", flowArgs(h, {{"time", 100.0}}));
    ASSERT_TRUE(out.ok()) << out.error;
    Frame f = core.getFrame(out.clip, 1), later = core.getFrame(h.clip, 2);
    ASSERT_TRUE(f) << core.frameError(out.clip, 1);
    EXPECT_EQ(test::compareFrames(f, later), "");
    EXPECT_EQ(f.propInt("Marker"), 1);
}

// Blocks of the left half move right and those of the right half move left,
// so both masks mark the boundary and the three kinds differ there. FlowInter
// at time 50 must match FlowFPS at twice the rate: kind B where a
// second-order field is missing (frame 0: mvfw frame 0 has no reference),
// kind C elsewhere.
TEST_F(FlowInterTest, KindFollowsTheSecondOrderVectors) {
    const BlobFor converging = [](const MVAnalysisData &rec, int n) {
        const bool valid = rec.isb ? n + rec.delta < 6 : n - rec.delta >= 0;
        return blockBlobFrom(rec, valid, [&](int column, int) {
            return BlockVector{column < rec.blocksX / 2 ? 4 : -4, 0, 0};
        });
    };
    HandMade h = makeHandMade(core, pfYUV420P8, 64, 48, 6, test::noiseFill(8), converging);
    ASSERT_EQ(h.error, "");
    auto inter = core.invoke("qn", "FlowInter", flowArgs(h, {{"time", 50.0}}));
    ASSERT_TRUE(inter.ok()) << inter.error;
    VSNodeRef *fps[3];
    for (int mask = 0; mask < 3; mask++) {
        auto r = core.invoke("qn", "FlowFPS", flowArgs(h, {{"num", 50}, {"mask", mask}}));
        ASSERT_TRUE(r.ok()) << r.error;
        fps[mask] = r.clip;
    }
    auto frame = [&](VSNodeRef *c, int n) {
        Frame f = core.getFrame(c, n);
        EXPECT_TRUE(f) << core.frameError(c, n);
        return f;
    };
    // The kinds really differ on these frames.
    EXPECT_NE(test::compareFrames(frame(fps[1], 3), frame(fps[2], 3)), "");
    EXPECT_NE(test::compareFrames(frame(fps[0], 3), frame(fps[1], 3)), "");
    // FlowInter: kind B at frame 0, kind C at frames 1 to 3.
    EXPECT_EQ(test::compareFrames(frame(inter.clip, 0), frame(fps[1], 1)), "");
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(test::compareFrames(frame(inter.clip, n), frame(fps[2], 2 * n + 1)), "") << "frame " << n;
    // Frame 4: mvbw frame 5 has no reference, kind B again.
    EXPECT_EQ(test::compareFrames(frame(inter.clip, 4), frame(fps[1], 9)), "");
    // FlowFPS mask 2 falls back to kind A without the second order.
    EXPECT_EQ(test::compareFrames(frame(fps[2], 1), frame(fps[0], 1)), "");
    EXPECT_EQ(test::compareFrames(frame(fps[2], 9), frame(fps[0], 9)), "");
}

// One uniform motion over the whole frame leaves both occlusion masks clear,
// so every interior sample of every plane follows from the finest frames:
// the fetch at pel times its position plus the vector scaled by the time
// (chroma vectors halved for subsampled chroma), mixed by the clear-mask
// formula. FlowInter at time 30, FlowFPS 25 to 75 (t 85 and 171, mask 2) and
// 25 to 50 (t 128, mask 0), in each format and pel.
TEST_F(FlowInterTest, UniformMotionInEveryFormatAndPel) {
    const int W = 64, H = 48, frames = 4, vx = 7, vy = -5;
    struct Output {
        const char *filter;
        Args args;
        int outFrame[2], t[2]; // output frame k * step + outFrame[i] at t[i], between frames k and k + 1
        int step;
    };
    const Output outputs[] = {
        {"FlowInter", {{"time", 30.0}}, {0, -1}, {76, 0}, 1},
        {"FlowFPS", {{"num", 75}, {"mask", 2}}, {1, 2}, {85, 171}, 3},
        {"FlowFPS", {{"num", 50}, {"mask", 0}}, {1, -1}, {128, 0}, 2},
    };
    for (int fmt : {pfGray8, pfYUV420P8, pfYUV422P8, pfYUV440P8, pfYUV444P8, pfYUV420P10, pfYUV444P16})
        for (int pel : {1, 2, 4}) {
            const VSFormat *f = core.format(fmt);
            SCOPED_TRACE(std::string(f->name) + " pel " + std::to_string(pel));
            VSNodeRef *clip = core.makeClip(fmt, W, H, frames, test::noiseFill(f->bitsPerSample, 9));
            auto super = core.invoke("qn", "Super", {{"clip", clip}, {"pel", pel}, {"hpad", 8}, {"vpad", 8}});
            ASSERT_TRUE(super.ok()) << super.error;
            auto finest = core.invoke("qn", "Finest", {{"super", super.clip}});
            ASSERT_TRUE(finest.ok()) << finest.error;
            VSNodeRef *vectors[2];
            for (int isb : {0, 1}) {
                const MVAnalysisData r = degraintest::recordFor(f, W, H, 8, isb != 0, 1, pel, 8, 8);
                const int sign = isb ? 1 : -1; // frame n to n + 1, and back
                vectors[isb] = degraintest::handMadeVectors(
                    core, frames, r, [r, sign](int) { return degraintest::uniformBlob(r, true, sign * vx, sign * vy, 0); });
            }
            for (const Output &o : outputs) {
                Args a = {{"clip", clip}, {"super", super.clip}, {"mvbw", vectors[1]}, {"mvfw", vectors[0]}};
                a.insert(a.end(), o.args.begin(), o.args.end());
                auto out = core.invoke("qn", o.filter, a);
                ASSERT_TRUE(out.ok()) << out.error;
                for (int k = 0; k + 1 < frames; k++)
                    for (int i = 0; i < 2 && o.outFrame[i] >= 0; i++) {
                        const int n = k * o.step + o.outFrame[i], t = o.t[i];
                        Frame got = core.getFrame(out.clip, n);
                        Frame prev = core.getFrame(finest.clip, k), next = core.getFrame(finest.clip, k + 1);
                        ASSERT_TRUE(got) << core.frameError(out.clip, n);
                        int wrong = 0;
                        for (int p = 0; p < f->numPlanes; p++) {
                            const int sw = p ? f->subSamplingW : 0, sh = p ? f->subSamplingH : 0;
                            const int bx = vx >> sw, by = vy >> sh, fx = -vx >> sw, fy = -vy >> sh;
                            const int px0 = pel * (8 >> sw), py0 = pel * (8 >> sh); // the finest padding
                            for (int y = 8; y < got.height(p) - 8; y++)
                                for (int x = 8; x < got.width(p) - 8; x++) {
                                    const uint32_t P = prev.sample(p, px0 + pel * x + ((t * fx) >> 8),
                                                                   py0 + pel * y + ((t * fy) >> 8));
                                    const uint32_t N = next.sample(p, px0 + pel * x + (((256 - t) * bx) >> 8),
                                                                   py0 + pel * y + (((256 - t) * by) >> 8));
                                    const uint32_t want =
                                        t == 128 ? (N + P) >> 1
                                                 : (((P * 255 + 255) >> 8) * uint32_t(256 - t) +
                                                    ((N * 255 + 255) >> 8) * uint32_t(t)) >> 8;
                                    if (got.sample(p, x, y) != want && wrong++ < 3)
                                        ADD_FAILURE() << o.filter << " frame " << n << " plane " << p << " at " << x
                                                      << "," << y << ": " << got.sample(p, x, y) << ", not " << want;
                                }
                        }
                    }
            }
        }
}

TEST_F(FlowInterTest, RefusesBadArgumentsAndClipsInOrder) {
    DroppedPan p = makeDroppedPan(core, pfYUV420P8, 64, 48, 4);
    ASSERT_EQ(p.error, "");
    const OddInputs o = makeOddInputs(core, p);

    const std::string wrongSize = "FlowInter: wrong source or super clip frame size.";
    const struct {
        Args change;
        std::string message;
    } rows[] = {
        {{{"time", -0.5}}, "FlowInter: time must be between 0 and 100 % (inclusive)."},
        {{{"time", 100.5}}, "FlowInter: time must be between 0 and 100 % (inclusive)."},
        {{{"time", std::numeric_limits<double>::quiet_NaN()}},
         "FlowInter: time must be between 0 and 100 % (inclusive)."},
        {{{"ml", 0.0}}, "FlowInter: ml must be greater than 0."},
        {{{"ml", std::numeric_limits<double>::quiet_NaN()}}, "FlowInter: ml must be greater than 0."},
        {{{"super", p.kept}},
         "FlowInter: required properties not found in first frame of super clip. Maybe clip didn't come from "
         "qn.Super? Was the first frame trimmed away?"},
        {{{"thscd1", 16321}}, "FlowInter: thscd1 can be at most 16320."},
        {{{"mvfw", o.fwAbsolute}}, "FlowInter: cannot use motion vectors with absolute frame references."},
        {{{"mvfw", o.fwDelta2}}, "FlowInter: mvbw and mvfw must be generated with the same delta."},
        {{{"mvbw", p.mvfw}}, "FlowInter: mvbw must be generated with isb=True."},
        {{{"mvfw", p.mvbw}}, "FlowInter: mvfw must be generated with isb=False."},
        {{{"clip", o.narrower}}, wrongSize},
        {{{"clip", o.floats}},
         "FlowInter: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions."},
        // The record's pads must be the super clip's: the finest frames are entered there.
        {{{"super", o.widePads}}, wrongSize},
        {{{"super", o.lumaOnly}, {"mvbw", o.bwLumaOnly}, {"mvfw", o.fwLumaOnly}},
         "FlowInter: clip has chroma but super clip does not."},
        {{{"clip", o.tenBits}}, "FlowInter: clip and mvbw have different bit depths."},
        {{{"mvbw", o.bwBlocks}, {"mvfw", o.fwFewerBlocks}}, "FlowInter: mvbw and mvfw have different block counts."},
    };
    for (const auto &r : rows)
        expectRefusal(core, "FlowInter", with(flowArgs(p), r.change), r.message);
}

TEST_F(FlowInterTest, UnreadableVectorsFailTheFrame) {
    const BlobFor blobs = [](const MVAnalysisData &r, int n) {
        std::string b = degraintest::uniformBlob(r, true, 0, 0, 0);
        if (!r.isb && n == 3)
            b.resize(12); // header and a level size word, no vectors
        return b;
    };
    HandMade h = makeHandMade(core, pfYUV420P8, 64, 48, 5, test::noiseFill(8), blobs);
    ASSERT_EQ(h.error, "");
    auto out = core.invoke("qn", "FlowInter", flowArgs(h));
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(core.frameError(out.clip, 0), "");
    for (int n : {2, 3}) { // first order at 2, second order at 3
        const std::string e = core.frameError(out.clip, n);
        EXPECT_EQ(e.rfind("FlowInter: frame 3 of mvfw: ", 0), 0u) << e;
    }
}

TEST_F(FlowInterTest, SameFramesWithOptAndThreadCount) {
    auto digests = [](int threads, int opt, int bits) {
        return flowDigests(threads, "FlowInter", bits == 8 ? pfYUV420P8 : pfYUV422P10, bits,
                           {{"time", 40.0}, {"opt", opt}});
    };
    for (int bits : {8, 10}) {
        const std::vector<uint64_t> reference = digests(1, 0, bits);
        ASSERT_EQ(reference.size(), 5u);
        EXPECT_EQ(digests(1, 1, bits), reference) << bits << " bits";
        EXPECT_EQ(digests(0, 1, bits), reference) << bits << " bits";
    }
}

TEST(FlowInterGraph, NothingLeftAfterTheGraphIsFreed) {
    const test::Live before = test::liveObjects();
    {
        Core core;
        ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
        DroppedPan p = makeDroppedPan(core, pfYUV420P8, 64, 48, 4);
        ASSERT_EQ(p.error, "");
        auto r = core.invoke("qn", "FlowInter", flowArgs(p));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(core.frameError(r.clip, 1), "");
    }
    EXPECT_EQ(test::liveObjects(), before);
}

} // namespace
} // namespace qn::flowtest
