// FlowFPS through the host: the rebuilt frames of a pan with every other frame
// dropped, the output positions and times, the exact source frames, the
// refusals in their order and invariance under opt and thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "render/flow_render.h"

namespace qn::flowtest {
namespace {

class FlowFpsTest : public PluginTest {};

TEST_F(FlowFpsTest, RebuildsTheDroppedFramesOfAPan) {
    const int kept = 5;
    DroppedPan p = makeDroppedPan(core, pfYUV420P8, 640, 360, kept);
    ASSERT_EQ(p.error, "");
    for (int mask : {0, 1, 2}) {
        auto r = core.invoke("qn", "FlowFPS", flowArgs(p, {{"num", 50}, {"den", 1}, {"mask", mask}}));
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_EQ(core.videoInfo(r.clip).numFrames, 2 * kept - 1);
        EXPECT_EQ(core.videoInfo(r.clip).fpsNum, 50);
        EXPECT_EQ(core.videoInfo(r.clip).fpsDen, 1);
        for (int k = 0; k < kept; k++) {
            Frame out = core.getFrame(r.clip, 2 * k), src = core.getFrame(p.kept, k);
            ASSERT_TRUE(out) << core.frameError(r.clip, 2 * k);
            EXPECT_EQ(test::compareFrames(out, src), "") << "mask " << mask << " frame " << 2 * k;
        }
        const auto [flow, blend] = measureMiddleFrames(core, p, r.clip, [](int k) { return 2 * k + 1; }, 40.0);
        EXPECT_GE(flow.psnr(), 40.0) << "mask " << mask;
        EXPECT_GE(flow.psnr(), blend.psnr() + 10.0) << "mask " << mask;
        std::printf("mask %d: PSNR-Y %.2f dB, blend %.2f dB\n", mask, flow.psnr(), blend.psnr());
    }
}


// Vectors the filter cannot use (never searched) show the time of each output
// frame through the blend: frame k of the clip is 0 or 255 everywhere,
// alternating every `period` frames, so a blend from 0 to 255 at t gives
// (255 * t) >> 8.
TEST_F(FlowFpsTest, PositionsAndTimesOfTheOutputFrames) {
    const BlobFor unusable = [](const MVAnalysisData &r, int) { return degraintest::uniformBlob(r, false, 0, 0, 0); };
    struct Row {
        const char *what;
        int64_t clipFps;
        int frames, period, delta;
        int64_t num;
        int blend;
        int outFrames;
        std::vector<std::pair<int, uint32_t>> samples; // output frame, value of every sample
        std::vector<std::pair<int, int>> markers;      // output frame, the clip frame it is
    };
    const Row rows[] = {
        {"25 to 50", 25, 100, 1, 1, 50, 1, 199, {{1, 127}, {3, 127}, {197, 127}}, {{0, 0}, {2, 1}, {198, 99}}},
        {"num 0 doubles the rate", 25, 100, 1, 1, 0, 1, 199, {{5, 127}}, {{4, 2}}},
        // Frame 1 at 0.4: t = (int)(0.4 * 256 + 0.5) = 102; frame 2 at 0.8: t = 205.
        {"30 to 75", 30, 100, 1, 1, 75, 1, 248, {{1, 101}, {2, 204}, {6, 101}}, {{0, 0}, {5, 2}}},
        // t = 128 / 2 = 64 between src and src + 2; the last odd frame reaches
        // past the clip and blends frame 99 (255) with the last one, 100 (0).
        {"delta 2", 25, 101, 2, 2, 50, 1, 201, {{1, 63}, {3, 63}, {199, 191}}, {{2, 1}, {200, 100}}},
        {"blend 0 gives the earlier frame", 25, 100, 1, 1, 50, 0, 199, {}, {{1, 0}, {3, 1}, {197, 98}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const int period = r.period;
        HandMade h = makeHandMade(core, pfYUV420P8, 64, 48, r.frames,
                                  constantFrames([period](int n) { return (n / period) % 2 ? 255u : 0u; }), unusable,
                                  r.delta, markFrames(), r.clipFps, 1);
        ASSERT_EQ(h.error, "");
        auto out = core.invoke("qn", "FlowFPS", flowArgs(h, {{"num", r.num}, {"den", 1}, {"blend", r.blend}}));
        ASSERT_TRUE(out.ok()) << out.error;
        ASSERT_EQ(core.videoInfo(out.clip).numFrames, r.outFrames);
        for (const auto &[n, value] : r.samples) {
            Frame f = core.getFrame(out.clip, n);
            ASSERT_TRUE(f) << core.frameError(out.clip, n);
            EXPECT_EQ(uniformMismatch(f, value), "") << "frame " << n;
            EXPECT_TRUE(f.propInt("Marker")) << "a blend takes the earlier frame's properties";
        }
        for (const auto &[n, k] : r.markers) {
            Frame f = core.getFrame(out.clip, n), src = core.getFrame(h.clip, k);
            ASSERT_TRUE(f) << core.frameError(out.clip, n);
            EXPECT_EQ(f.propInt("Marker"), k) << "frame " << n;
            EXPECT_EQ(test::compareFrames(f, src), "") << "frame " << n;
        }
    }
}

// Vectors of no blocks (a block larger than the picture) are never usable:
// at twice the rate, output frame 2k + 1 is the time blend of frames k and
// k + 1, 127 everywhere as the frames alternate 0 and 255, or with blend 0
// frame k itself, in every mask mode.
TEST_F(FlowFpsTest, VectorsWithNoBlocksGiveTheBlendOrTheEarlierFrame) {
    HandMade h = alternatingWithNoBlockVectors(core);
    ASSERT_EQ(h.error, "");
    for (int mask : {0, 2})
        for (int blend : {1, 0}) {
            auto out = core.invoke("qn", "FlowFPS", flowArgs(h, {{"num", 50}, {"mask", mask}, {"blend", blend}}));
            ASSERT_TRUE(out.ok()) << out.error;
            ASSERT_EQ(core.videoInfo(out.clip).numFrames, 7);
            for (int n = 0; n < 7; n++) {
                Frame f = core.getFrame(out.clip, n), src = core.getFrame(h.clip, n / 2);
                ASSERT_TRUE(f) << core.frameError(out.clip, n);
                EXPECT_EQ(f.propInt("Marker"), n / 2);
                EXPECT_EQ(blend && n % 2 ? uniformMismatch(f, 127) : test::compareFrames(f, src), "")
                    << "mask " << mask << " blend " << blend << " frame " << n;
            }
        }
}

TEST_F(FlowFpsTest, RefusesBadArgumentsAndClipsInOrder) {
    DroppedPan p = makeDroppedPan(core, pfYUV420P8, 64, 48, 4);
    ASSERT_EQ(p.error, "");
    const OddInputs o = makeOddInputs(core, p);
    // Vectors whose records name a smaller vertical pad than the super clip's.
    VSNodeRef *shortPad[2];
    for (int isb : {1, 0}) {
        const MVAnalysisData r = degraintest::recordFor(core.format(pfYUV420P8), 64, 48, 8, isb, 1, 2, 16, 8);
        shortPad[isb] =
            degraintest::handMadeVectors(core, 4, r, [r](int) { return degraintest::uniformBlob(r, true, 0, 0, 0); });
    }

    struct Row {
        Args change;
        std::string message;
    };
    const std::string large = "FlowFPS: num and den are too large for this clip.";
    const Row rows[] = {
        {{{"mask", 3}}, "FlowFPS: mask must be 0, 1, or 2."},
        {{{"mask", -1}}, "FlowFPS: mask must be 0, 1, or 2."},
        {{{"ml", 0.0}}, "FlowFPS: ml must be greater than 0."},
        {{{"ml", std::numeric_limits<double>::quiet_NaN()}}, "FlowFPS: ml must be greater than 0."},
        {{{"mask", 5}, {"ml", -1.0}}, "FlowFPS: mask must be 0, 1, or 2."},
        {{{"super", p.kept}},
         "FlowFPS: required properties not found in first frame of super clip. Maybe clip didn't come from qn.Super? "
         "Was the first frame trimmed away?"},
        {{{"thscd1", 16321}}, "FlowFPS: thscd1 can be at most 16320."},
        {{{"mvbw", o.bwAbsolute}}, "FlowFPS: cannot use motion vectors with absolute frame references."},
        {{{"mvbw", o.bwDelta2}}, "FlowFPS: mvbw and mvfw must be generated with the same delta."},
        {{{"mvbw", p.mvfw}}, "FlowFPS: mvbw must be generated with isb=True."},
        {{{"mvfw", p.mvbw}}, "FlowFPS: mvfw must be generated with isb=False."},
        {{{"clip", o.noRate}}, "FlowFPS: The input clip must have a frame rate. Invoke AssumeFPS if necessary."},
        {{{"clip", o.noRate}, {"num", -1}},
         "FlowFPS: The input clip must have a frame rate. Invoke AssumeFPS if necessary."},
        {{{"num", -50}}, "FlowFPS: num and den must not be negative."},
        {{{"num", 0}, {"den", -1}}, "FlowFPS: num and den must not be negative."},
        {{{"num", std::numeric_limits<int64_t>::max()}}, large},
        {{{"num", int64_t(1) << 40}}, large},
        {{{"clip", o.narrower}}, "FlowFPS: inconsistent source and vector frame size."},
        {{{"super", o.smallerSuper}}, "FlowFPS: wrong source or super clip frame size."},
        {{{"super", o.widePads}},
         "FlowFPS: inconsistent clips frame size! Incomprehensible error messages are the best, right?"},
        {{{"clip", o.floats}},
         "FlowFPS: input clip must be GRAY, 420, 422, 440, or 444, up to 16 bits, with constant dimensions."},
        {{{"mvbw", shortPad[1]}, {"mvfw", shortPad[0]}}, "FlowFPS: wrong source or super clip frame size."},
        {{{"super", o.lumaOnly}, {"mvbw", o.bwLumaOnly}, {"mvfw", o.fwLumaOnly}},
         "FlowFPS: clip has chroma but super clip does not."},
        {{{"clip", o.tenBits}}, "FlowFPS: clip and mvbw have different bit depths."},
        {{{"mvbw", o.bwBlocks}, {"mvfw", o.fwFewerBlocks}}, "FlowFPS: mvbw and mvfw have different block counts."},
    };
    for (const Row &r : rows)
        expectRefusal(core, "FlowFPS", with(flowArgs(p, {{"num", 50}}), r.change), r.message);
}

TEST_F(FlowFpsTest, UnreadableVectorsFailTheFrame) {
    // Usable vectors whose mvbw blob of frame 2 lost its last byte.
    const BlobFor blobs = [](const MVAnalysisData &r, int n) {
        std::string b = degraintest::uniformBlob(r, true, 0, 0, 0);
        if (r.isb && n == 2)
            b.pop_back();
        return b;
    };
    HandMade h = makeHandMade(core, pfYUV420P8, 64, 48, 5, test::noiseFill(8), blobs);
    ASSERT_EQ(h.error, "");
    auto out = core.invoke("qn", "FlowFPS", flowArgs(h, {{"num", 50}}));
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(core.frameError(out.clip, 1), "");
    EXPECT_EQ(core.frameError(out.clip, 4), ""); // source frame 2 itself: no vectors read
    const std::string e = core.frameError(out.clip, 5);
    EXPECT_EQ(e.rfind("FlowFPS: frame 2 of mvbw: ", 0), 0u) << e;
}

TEST_F(FlowFpsTest, SameFramesWithOptAndThreadCount) {
    auto digests = [](int threads, int opt, int mask) {
        return flowDigests(threads, "FlowFPS", pfYUV420P8, 8, {{"num", 75}, {"mask", mask}, {"opt", opt}});
    };
    for (int mask : {0, 1, 2}) {
        const std::vector<uint64_t> reference = digests(1, 0, mask);
        ASSERT_EQ(reference.size(), 13u);
        EXPECT_EQ(digests(1, 1, mask), reference) << "mask " << mask;
        EXPECT_EQ(digests(0, 1, mask), reference) << "mask " << mask;
    }
}

TEST(FlowFpsGraph, NothingLeftAfterTheGraphIsFreed) {
    const test::Live before = test::liveObjects();
    {
        Core core;
        ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
        DroppedPan p = makeDroppedPan(core, pfYUV420P8, 64, 48, 4);
        ASSERT_EQ(p.error, "");
        auto r = core.invoke("qn", "FlowFPS", flowArgs(p, {{"num", 0}}));
        ASSERT_TRUE(r.ok()) << r.error;
        // The graph goes while frames are still being computed: the helpers
        // read the resizer tables they share with FlowFPS.
        std::vector<std::string> errors;
        {
            std::vector<Frame> frames = core.getFramesAtOnce(r.clip, {6, 5, 4, 3, 2, 1, 0}, &errors);
            for (size_t i = 0; i < frames.size(); i++)
                EXPECT_TRUE(frames[i]) << errors[i];
        }
        core.release(r.clip);
    }
    EXPECT_EQ(test::liveObjects(), before);
}

// What FlowFPS accepts from its helpers: the four fields (two for GRAY),
// each exactly the size of the vector planes; anything else is reported as
// "FlowFPS: helper filter did not set the expected frame properties.".
TEST(FlowFpsFields, AttachedAtTheGeometrysSizeAndReadOnlyAtIt) {
    Core core(1);
    MVAnalysisData record = degraintest::oneLevelRecord(60, 44, 8, 8, true, 1, 2, 16, 16);
    record.chromaRatioX = record.chromaRatioY = 2;
    FlowSetup s;
    ASSERT_TRUE(paddedVectorPlaneGeometry(s.geometry, record));
    const size_t luma = size_t(s.geometry.paddedHeight) * size_t(s.geometry.stride);
    const size_t chroma = size_t(s.geometry.paddedHeightUV) * size_t(s.geometry.strideUV);
    ASSERT_EQ(s.geometry.stride, 64); // 64 covers 60 samples in whole blocks
    struct Row {
        const char *what;
        bool hasChroma;
        long sizes[4]; // bytes of VXFullY, VYFullY, VXFullUV, VYFullUV; -1: absent
        bool accepted;
    };
    const long l = long(2 * luma), c = long(2 * chroma);
    const Row rows[] = {
        {"all four", true, {l, l, c, c}, true},
        {"luma only, GRAY", false, {l, l, -1, -1}, true},
        {"chroma missing", true, {l, l, -1, c}, false},
        {"one entry short", true, {l, l, c, c - 2}, false},
        {"one byte long", true, {l + 1, l, c, c}, false},
        {"luma missing", false, {l, -1, -1, -1}, false},
    };
    const char *keys[4] = {"VXFullY", "VYFullY", "VXFullUV", "VYFullUV"};
    // What a helper attaches: the four planes at their sizes, luma only for GRAY.
    for (bool chromaToo : {true, false}) {
        s.hasChroma = chromaToo;
        VectorPlanes planes;
        planes.vx.assign(luma, 3);
        planes.vy.assign(luma, -3);
        planes.vxUV.assign(chromaToo ? chroma : 0, 1);
        planes.vyUV.assign(chromaToo ? chroma : 0, -1);
        VSMap *props = core.api()->createMap();
        attachFlowFields(s, planes, props, core.api());
        int err = 0;
        for (int k = 0; k < 4; k++) {
            const int size = core.api()->propGetDataSize(props, keys[k], 0, &err);
            EXPECT_EQ(err != 0, k >= 2 && !chromaToo) << keys[k];
            if (!err) {
                EXPECT_EQ(size_t(size), 2 * (k < 2 ? luma : chroma)) << keys[k];
            }
        }
        core.api()->freeMap(props);
    }
    for (const Row &r : rows) {
        VSNodeRef *clip = core.makeClip(pfGray8, 8, 8, 1, {}, [&](int, VSMap *props, const VSAPI *api) {
            for (int k = 0; k < 4; k++)
                if (r.sizes[k] >= 0) {
                    const std::string data(size_t(r.sizes[k]), '\1');
                    api->propSetData(props, keys[k], data.data(), int(data.size()), paReplace);
                }
        });
        Frame f = core.getFrame(clip, 0);
        s.hasChroma = r.hasChroma;
        CarriedFlowFields fields;
        EXPECT_EQ(readFlowFields(s, f.get(), fields, core.api()), r.accepted) << r.what;
        if (r.accepted) {
            EXPECT_EQ(fields.fields.vx[0][luma - 1], 0x0101) << r.what;
            EXPECT_EQ(fields.fields.vy[0][0], 0x0101) << r.what;
        }
    }
}

} // namespace
} // namespace qn::flowtest
