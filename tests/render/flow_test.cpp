// Flow through the host: registration of a panning texture by searched
// vectors, the pull and push arithmetic on hand-made vectors, the field
// correction, the frames it passes through, the refusals, and invariance
// under opt and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vectors_fixture.h"

namespace qn::degraintest {
namespace {

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), ""); }

    // A clip of `format`, its super clip (pel, pads 8) and a vectors clip
    // whose frame n carries blobFor(n) under a one-level record.
    struct HandMade {
        VSNodeRef *clip = nullptr, *super = nullptr, *vectors = nullptr;
        MVAnalysisData record{};
    };
    HandMade handMade(int format, int width, int height, int pel, bool isb, int delta,
                      const std::function<std::string(const MVAnalysisData &, int)> &blobFor, int frames = 4,
                      test::PropFill props = {}) {
        HandMade h;
        const VSFormat *f = core.format(format);
        h.clip = core.makeClip(format, width, height, frames, test::noiseFill(f->bitsPerSample, 9), props);
        auto s = core.invoke("qn", "Super", {{"clip", h.clip}, {"pel", pel}, {"hpad", 8}, {"vpad", 8}});
        EXPECT_TRUE(s.ok()) << s.error;
        h.super = s.clip;
        h.record = recordFor(f, width, height, 8, isb, delta, pel, 8, 8);
        const MVAnalysisData r = h.record;
        h.vectors = handMadeVectors(core, frames, r, [r, blobFor](int n) { return blobFor(r, n); });
        return h;
    }
    test::Result flow(const HandMade &h, const Args &extra = {}) {
        Args a = {{"clip", h.clip}, {"super", h.super}, {"vectors", h.vectors}};
        a.insert(a.end(), extra.begin(), extra.end());
        return core.invoke("qn", "Flow", a);
    }
    Frame finest(VSNodeRef *super, int n) {
        auto f = core.invoke("qn", "Finest", {{"super", super}});
        EXPECT_TRUE(f.ok()) << f.error;
        return core.getFrame(f.clip, n);
    }

    Core core;
};

TEST_F(FlowTest, SearchedVectorsBringThePreviousFrameIntoRegister) {
    constexpr int W = 160, H = 96, frames = 6;
    VSNodeRef *clip = core.makeClip(pfYUV420P8, W, H, frames, pannedTexture(8, Pan{1.5, 0.5}, 0, 1, 1, 1));
    Chain c = makeChain(core, clip, 1, {{"pel", 2}}, {{"blksize", 8}});
    ASSERT_EQ(c.error, "");
    auto r = core.invoke("qn", "Flow", {{"clip", clip}, {"super", c.super}, {"vectors", c.vectors[1]}});
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n = 1; n < frames; n++) {
        Frame out = core.getFrame(r.clip, n), cur = core.getFrame(clip, n), prev = core.getFrame(clip, n - 1);
        ASSERT_TRUE(out) << core.frameError(r.clip, n);
        const double moved = test::interiorPsnr(out, cur), still = test::interiorPsnr(prev, cur);
        EXPECT_GE(moved, 40.0) << "frame " << n;
        EXPECT_GE(moved - still, 15.0) << "frame " << n << ": " << moved << " against " << still;
    }
}

TEST_F(FlowTest, PullReadsTheFinestFrameAtTheScaledVector) {
    // pel 2, time 50: (128 + 128 x 3) >> 8 = 2 and (128 - 128 x 3) >> 8 = -1.
    for (const int vx : {3, -3}) {
        HandMade h = handMade(pfGray8, 32, 16, 2, false, 1,
                              [vx](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, vx, 0, 0); });
        auto r = flow(h, {{"time", 50.0}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 1), fin = finest(h.super, 0);
        ASSERT_TRUE(out && fin);
        const int off = vx > 0 ? 2 : -1;
        // Finest frame 0 at picture sample (0, 0): column 2 x hpad, row 2 x vpad.
        for (int y = 0; y < 16; y++)
            for (int x = 2; x < 30; x++)
                ASSERT_EQ(out.sample(0, x, y), fin.sample(0, 16 + 2 * x + off, 16 + 2 * y)) << vx << ": " << x << ", " << y;
    }
}

TEST_F(FlowTest, PushMovesFullSamplesAndFillsWhatNoSourceReaches) {
    // pel 1, time 100, every vector (4, 0): each sample moves 4 columns left.
    // The resizer keeps every vector pointing into the frame, so the last
    // four sources carry 3, 2, 1 and 0 and land on columns W - 7, W - 5,
    // W - 3 and W - 1; columns W - 4 and W - 2 are reached by none.
    for (const int format : {pfGray8, pfYUV444P10}) {
        constexpr int W = 32, H = 16;
        HandMade h = handMade(format, W, H, 1, false, 1,
                              [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 4, 0, 0); });
        auto r = flow(h, {{"mode", 1}});
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, 1), ref = core.getFrame(h.clip, 0);
        ASSERT_TRUE(out && ref);
        const uint32_t fill = (1u << core.format(format)->bitsPerSample) - 1;
        for (int p = 0; p < out.numPlanes(); p++)
            for (int y = 0; y < H; y++) {
                std::vector<uint32_t> want(W, fill);
                for (int x = 0; x < W; x++) { // raster order: the last writer stays
                    const int target = x - std::min(4, W - 1 - x);
                    if (target >= 0)
                        want[size_t(target)] = ref.sample(p, x, y);
                }
                for (int x = 0; x < W; x++)
                    ASSERT_EQ(out.sample(p, x, y), want[size_t(x)]) << format << " plane " << p << ": " << x << ", " << y;
                EXPECT_EQ(out.sample(p, W - 4, y), fill);
                EXPECT_EQ(out.sample(p, W - 2, y), fill);
            }
    }
}

TEST_F(FlowTest, TimeZeroGivesTheReferenceSamples) {
    for (const int mode : {0, 1}) {
        HandMade h = handMade(pfYUV420P8, 32, 16, 2, true, 1,
                              [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 5, -3, 0); });
        auto r = flow(h, {{"time", 0.0}, {"mode", mode}});
        ASSERT_TRUE(r.ok()) << r.error;
        // Backward vectors: frame 1's reference is frame 2.
        EXPECT_EQ(test::compareFrames(core.getFrame(r.clip, 1), core.getFrame(h.clip, 2)), "") << mode;
    }
}

TEST_F(FlowTest, FieldsShiftYByHalfAPelBetweenParities) {
    // A field-based source whose frames carry _Field; vectors with y 0 and
    // delta 1 (forward: ref = n - 1, of the other parity). pel 2: +1 when
    // frame n has parity 1 and ref parity 0, -1 the other way round.
    const test::PropFill parity = [](int n, VSMap *props, const VSAPI *api) {
        api->propSetInt(props, "_Field", n % 2, paReplace);
    };
    HandMade h = handMade(pfGray8, 32, 16, 2, false, 1,
                          [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); }, 6, parity);
    Frame fin4 = finest(h.super, 4), fin3 = finest(h.super, 3);
    struct Case {
        Args extra;
        int n, dy; // output frame, row offset in the finest reference
    };
    const Case cases[] = {
        {{{"fields", 1}}, 5, 1},              // _Field: 5 is 1, 4 is 0
        {{{"fields", 1}}, 4, -1},             // 4 is 0, 3 is 1
        {{{"fields", 1}, {"tff", 0}}, 5, 1},  // tff 0: odd frames parity 1
        {{{"fields", 1}, {"tff", 1}}, 5, -1}, // tff 1: odd frames parity 0
        {{{"fields", 0}}, 5, 0},
    };
    for (const Case &c : cases) {
        auto r = flow(h, c.extra);
        ASSERT_TRUE(r.ok()) << r.error;
        Frame out = core.getFrame(r.clip, c.n);
        ASSERT_TRUE(out) << core.frameError(r.clip, c.n);
        const Frame &fin = c.n == 5 ? fin4 : fin3;
        for (int y = 1; y < 15; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(out.sample(0, x, y), fin.sample(0, 16 + 2 * x, 16 + 2 * y + c.dy))
                    << "frame " << c.n << " dy " << c.dy << ": " << x << ", " << y;
    }
    // Without tff a frame without _Field fails; with tff given it is never read.
    HandMade bare = handMade(pfGray8, 32, 16, 2, false, 1,
                             [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); });
    auto r = flow(bare, {{"fields", 1}});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 1),
              "Flow: _Field property not found in super frame. Therefore, you must pass tff argument.");
    auto withTff = flow(bare, {{"fields", 1}, {"tff", 1}});
    EXPECT_EQ(core.frameError(withTff.clip, 1), "");
    // pel 1 makes no correction and reads no parity.
    HandMade pel1 = handMade(pfGray8, 32, 16, 1, false, 1,
                             [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); });
    auto p1 = flow(pel1, {{"fields", 1}});
    EXPECT_EQ(test::compareFrames(core.getFrame(p1.clip, 1), core.getFrame(pel1.clip, 0)), "");
}

TEST_F(FlowTest, FramesPassedThroughUnchanged) {
    // Frame 0 of forward vectors has its reference outside the clip, even
    // when its blob says it was searched; frame 2 is a scene change.
    HandMade h = handMade(pfYUV420P8, 32, 16, 2, false, 1, [](const MVAnalysisData &rec, int n) {
        return uniformBlob(rec, true, 2, 2, n == 2 ? 1000000 : 0);
    });
    auto r = flow(h);
    ASSERT_TRUE(r.ok()) << r.error;
    for (int n : {0, 2}) {
        Frame out = core.getFrame(r.clip, n), in = core.getFrame(h.clip, n);
        ASSERT_TRUE(out) << core.frameError(r.clip, n);
        EXPECT_EQ(out.get(), in.get()) << "frame " << n << " is not the clip's own";
    }
    EXPECT_NE(test::frameHash(core.getFrame(r.clip, 1)), test::frameHash(core.getFrame(h.clip, 1)));
    // Absolute references (delta 0: frame 0) are taken as they come.
    HandMade abs = handMade(pfGray8, 32, 16, 1, false, 0,
                            [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); });
    auto a = flow(abs);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(test::compareFrames(core.getFrame(a.clip, 3), core.getFrame(abs.clip, 0)), "");
}

TEST_F(FlowTest, OutputTakesThePropertiesOfTheFinestReferenceFrame) {
    // The clip's frames carry their number, the frames the super clip is made
    // from 100 more, which the finest frames carry on. Output frame 2 is built
    // from reference frame 1 (forward) or 3 (backward), in both modes, at pel
    // 1 (where the super clip is the finest clip) and 2.
    const auto tag = [](int base) -> test::PropFill {
        return [base](int n, VSMap *props, const VSAPI *api) {
            api->propSetInt(props, "QnTestFrame", base + n, paReplace);
        };
    };
    for (const bool isb : {false, true})
        for (const int pel : {1, 2})
            for (const int mode : {0, 1}) {
                SCOPED_TRACE("isb " + std::to_string(isb) + " pel " + std::to_string(pel) + " mode " +
                             std::to_string(mode));
                HandMade h = handMade(pfYUV420P8, 32, 16, pel, isb, 1,
                                      [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 2, 1, 0); },
                                      5, tag(0));
                VSNodeRef *tagged = core.makeClip(pfYUV420P8, 32, 16, 5, test::noiseFill(8, 9), tag(100));
                auto s = core.invoke("qn", "Super", {{"clip", tagged}, {"pel", pel}, {"hpad", 8}, {"vpad", 8}});
                ASSERT_TRUE(s.ok()) << s.error;
                h.super = s.clip;
                auto r = flow(h, {{"mode", mode}});
                ASSERT_TRUE(r.ok()) << r.error;
                Frame out = core.getFrame(r.clip, 2);
                ASSERT_TRUE(out) << core.frameError(r.clip, 2);
                EXPECT_EQ(out.propInt("QnTestFrame"), isb ? 103 : 101);
            }
}

// A block larger than the picture leaves no block to move: every frame is
// the clip's own, in either mode and direction.
TEST_F(FlowTest, VectorsWithNoBlocksPassEveryFrameThrough) {
    VSNodeRef *clip = core.makeClip(pfYUV420P8, 64, 48, 4, pannedTexture(8, Pan{1.5, 0.5}, 0, 3, 1, 1));
    Chain c = makeChain(core, clip, 1, {{"pel", 2}});
    ASSERT_EQ(c.error, "");
    for (int i : {0, 1}) {
        test::Result none = noBlockVectors(core, c.super, c.vectors[i]);
        ASSERT_TRUE(none.ok()) << none.error;
        for (int mode : {0, 1}) {
            auto r = core.invoke("qn", "Flow", {{"clip", clip}, {"super", c.super}, {"vectors", none.clip}, {"mode", mode}});
            ASSERT_TRUE(r.ok()) << r.error;
            for (int n = 0; n < 4; n++) {
                Frame out = core.getFrame(r.clip, n), in = core.getFrame(clip, n);
                ASSERT_TRUE(out) << core.frameError(r.clip, n);
                EXPECT_EQ(out.get(), in.get()) << vectorsName(i) << " mode " << mode << " frame " << n;
            }
        }
    }
}

TEST_F(FlowTest, ShortBlobFailsTheFrame) {
    HandMade h = handMade(pfGray8, 32, 16, 1, false, 1, [](const MVAnalysisData &rec, int n) {
        std::string b = uniformBlob(rec, true, 0, 0, 0);
        if (n == 2) {
            b.resize(b.size() - 16);
            writeBlobInt32(reinterpret_cast<uint8_t *>(b.data()), int32_t(b.size()));
        }
        return b;
    });
    auto r = flow(h);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(core.frameError(r.clip, 1), "");
    EXPECT_EQ(core.frameError(r.clip, 2).rfind("Flow: frame 2 of vectors: ", 0), 0u) << core.frameError(r.clip, 2);
}

TEST_F(FlowTest, CreationRefusals) {
    const auto blob = [](const MVAnalysisData &rec, int) { return uniformBlob(rec, true, 0, 0, 0); };
    HandMade h = handMade(pfYUV420P8, 32, 16, 2, false, 1, blob);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Args extra;
        const char *message;
    };
    const Case cases[] = {
        {{{"time", 100.5}}, "Flow: time must be between 0 and 100 % (inclusive)."},
        {{{"time", -0.5}}, "Flow: time must be between 0 and 100 % (inclusive)."},
        {{{"time", nan}, {"mode", 2}}, "Flow: time must be between 0 and 100 % (inclusive)."},
        {{{"mode", 2}}, "Flow: mode must be 0 or 1."},
        {{{"mode", -1}}, "Flow: mode must be 0 or 1."},
        {{{"thscd1", 16321}}, "Flow: thscd1 can be at most 16320."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(flow(h, c.extra).error, c.message);

    // A clip of another size than the vectors'.
    HandMade other = h;
    other.clip = core.makeClip(pfYUV420P8, 40, 16, 4);
    EXPECT_EQ(flow(other).error, "Flow: wrong source or super clip frame size.");
    // Vectors whose pads are not the super clip's: the finest frames are
    // entered by the record's pads.
    HandMade pads = handMade(pfYUV420P8, 32, 16, 2, false, 1, blob);
    MVAnalysisData shifted = pads.record;
    shifted.hpad = 16;
    pads.vectors = handMadeVectors(core, 4, shifted, [shifted](int) { return uniformBlob(shifted, true, 0, 0, 0); });
    EXPECT_EQ(flow(pads).error, "Flow: wrong source or super clip frame size.");
    // A luma-only super clip for a clip with chroma.
    auto lumaOnly = core.invoke("qn", "Super", {{"clip", h.clip}, {"pel", 2}, {"hpad", 8}, {"vpad", 8}, {"chroma", 0}});
    ASSERT_TRUE(lumaOnly.ok()) << lumaOnly.error;
    HandMade luma = h;
    luma.super = lumaOnly.clip;
    EXPECT_EQ(flow(luma).error, "Flow: clip has chroma but super clip does not.");
    // A GRAY clip takes a luma-only super clip.
    HandMade gray = handMade(pfGray8, 32, 16, 2, false, 1, blob);
    EXPECT_TRUE(flow(gray).ok());
    // At pel 2 the finest clip is made by Finest, whose refusal of a super
    // clip without "Super_levels" (which Flow itself does not read) is passed on.
    HandMade partial = h;
    partial.super = core.makeClip(pfYUV420P8, 48, 128, 4, {}, [](int, VSMap *props, const VSAPI *api) {
        for (const auto &[key, value] : {std::pair<const char *, int>{"Super_height", 16}, {"Super_hpad", 8},
                                         {"Super_vpad", 8}, {"Super_pel", 2}, {"Super_modeyuv", 7}})
            api->propSetInt(props, key, value, paReplace);
    });
    EXPECT_EQ(flow(partial).error, "Flow: Finest: required properties not found in first frame of super clip. Maybe "
                                   "clip didn't come from qn.Super? Was the first frame trimmed away?");
}

// Searched vectors, both modes, several depths: opt 0 and 1, one thread and
// several, give the same frames.
TEST_F(FlowTest, OptAndThreadsDoNotChangeTheResult) {
    for (const int format : {pfYUV420P8, pfYUV422P10})
        for (const int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(format) + " mode " + std::to_string(mode));
            expectSameFramesWithOptAndThreads(5, [format, mode](Core &c, int opt) {
                const VSFormat *f = c.format(format);
                VSNodeRef *src = c.makeClip(format, 88, 56, 5,
                                            pannedTexture(f->bitsPerSample, Pan{1.25, -0.75}, 2.0, 1, f->subSamplingW,
                                                          f->subSamplingH));
                Chain ch = makeChain(c, src, 1, {{"pel", 4}}, {{"overlap", 4}});
                if (!ch.error.empty())
                    return test::Result{nullptr, ch.error};
                return c.invoke("qn", "Flow", {{"clip", src}, {"super", ch.super}, {"vectors", ch.vectors[0]},
                                               {"mode", mode}, {"opt", opt}, {"time", 70.0}});
            });
        }
}

} // namespace
} // namespace qn::degraintest
