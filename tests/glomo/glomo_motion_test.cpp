// The shared pieces of the global-motion filters: the transform conversions,
// the no-motion rule, the per-frame sign generator and the info printing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "glomo/glomo_motion.h"
#include "qn_test.h"

namespace qn {
namespace {

// The linear coefficients get a tolerance a thousand times tighter than the shifts because they
// are multiplied by coordinates of some hundred samples. With tol 2e-3 they may be off by 2e-6,
// which at x = 320 moves a point by only 0.00064.
void expectNear(const MotionTransform &a, const MotionTransform &b, float tol) {
    EXPECT_NEAR(a.dxc, b.dxc, tol);
    EXPECT_NEAR(a.dxx, b.dxx, tol * 1e-3f);
    EXPECT_NEAR(a.dxy, b.dxy, tol * 1e-3f);
    EXPECT_NEAR(a.dyc, b.dyc, tol);
    EXPECT_NEAR(a.dyx, b.dyx, tol * 1e-3f);
    EXPECT_NEAR(a.dyy, b.dyy, tol * 1e-3f);
}

// The state starts at 1 + frame, and each draw returns bits 16 to 30 of the updated state. For
// frame 0, 1 * 214013 + 2531011 = 2745024, and shifted right by 16 that gives 41.
TEST(GlomoSign, GeneratorStartsFromOnePlusFrame) {
    FrameSignGenerator g0(0);
    EXPECT_EQ(g0.draw(), 41);
    EXPECT_EQ(g0.draw(), 18467);
    EXPECT_EQ(g0.draw(), 6334);
    // Frame 1 starts where frame 0's state would be 2: not the second draw of frame 0.
    FrameSignGenerator g1(1);
    // Unsigned arithmetic keeps the wrap modulo 2^32 well defined. The value here is 2959037 >> 16
    // = 45.
    EXPECT_EQ(g1.draw(), int(((2u * 214013u + 2531011u) >> 16) & 32767u));
}

// The limit is exclusive: 0.0099 is replaced and 0.01 is kept. NaN has to come through unchanged,
// so that hasNoMotion can still recognise it as damaged.
TEST(GlomoSign, OnlyNearZeroShiftsTakeTheSign) {
    struct Case {
        float dx;
        bool replaced;
    } cases[] = {{0.0f, true}, {-0.0f, true}, {0.0099f, true}, {-0.0099f, true}, {0.01f, false},
                 {-0.01f, false}, {3.0f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const Case &c : cases) {
        float dx = c.dx;
        FrameSignGenerator g(0); // first draw 41: the negative sign
        g.applyToShift(dx);
        if (c.replaced)
            EXPECT_EQ(dx, -0.011f) << c.dx;
        else if (std::isnan(c.dx))
            EXPECT_TRUE(std::isnan(dx));
        else
            EXPECT_EQ(dx, c.dx);
    }
    // A frame whose first draw exceeds 16383 gets the positive sign (small
    // states draw small values first, so the first such frame is far on).
    bool positive = false;
    // With the formula above, the first draw reaches 16384 once (n + 1) * 214013 + 2531011 is at
    // least 2^30, which first happens at n = 5005. The bound of 20000 leaves ample room.
    for (int n = 0; n < 20000 && !positive; n++) {
        float dx = 0.0f;
        FrameSignGenerator(n).applyToShift(dx);
        positive = dx == 0.011f;
    }
    EXPECT_TRUE(positive);
}

// A dx of exactly zero, of either sign, means no motion whatever the other fields hold. A shift
// that went through applyToShift is never zero and so escapes this rule. Otherwise every field
// must be finite and the zoom above 0, however small.
TEST(GlomoMotion, NoMotionRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        GlobalMotion m;
        bool none;
    } cases[] = {
        {{1.5f, -0.5f, 1.0f, 0.0f}, false},  {{0.0f, 2.0f, 1.01f, 0.5f}, true}, {{-0.0f, 0.0f, 1.0f, 0.0f}, true},
        {{nan, 0.0f, 1.0f, 0.0f}, true},     {{1.0f, nan, 1.0f, 0.0f}, true},  {{1.0f, 0.0f, nan, 0.0f}, true},
        {{1.0f, 0.0f, 1.0f, nan}, true},     {{inf, 0.0f, 1.0f, 0.0f}, true},  {{1.0f, -inf, 1.0f, 0.0f}, true},
        {{1.0f, 0.0f, inf, 0.0f}, true},     {{1.0f, 0.0f, 1.0f, -inf}, true}, {{1.0f, 0.0f, 0.0f, 0.0f}, true},
        {{1.0f, 0.0f, -1.0f, 0.0f}, true},   {{1.0f, 0.0f, 1e-30f, 0.0f}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hasNoMotion(c.m), c.none) << c.m.dx << " " << c.m.dy << " " << c.m.zoom << " " << c.m.rot;
}

TEST(GlomoMotion, TransformOfNullMotionIsIdentity) {
    for (int form : {1, 2}) {
        MotionTransform t = motionToTransform(kNullMotion, 1.0f, 320.0f, 180.0f, 1.0f, form);
        expectNear(t, kIdentityTransform, 1e-4f);
        GlobalMotion m = transformToMotion(kIdentityTransform, 320.0f, 180.0f, 1.0f, form);
        EXPECT_NEAR(m.dx, 0.0f, 1e-4f);
        EXPECT_NEAR(m.dy, 0.0f, 1e-4f);
        EXPECT_EQ(m.zoom, 1.0f);
        EXPECT_EQ(m.rot, 0.0f);
        // The comparison with 0.0f above also accepts negative zero, so the sign needs a check of
        // its own.
        EXPECT_TRUE(std::signbit(m.rot)); // the identity's angle is negative zero
    }
}

// Each form of transformToMotion undoes the same form of motionToTransform,
// form 2 with f = -1 undoes form 1, invertMotion inverts, and the transform
// is a similarity under the aspect.
TEST(GlomoMotion, ConversionsAreInverseOfEachOther) {
    // The fixed seed gives the same motions on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> shift(-20.0f, 20.0f), zoom(0.9f, 1.1f), rot(-5.0f, 5.0f);
    const float cx = 320.0f, cy = 180.0f;
    // At aspect 1 a forgotten or inverted aspect factor would go unnoticed; 0.5 and 1.3 expose it.
    for (float a : {1.0f, 0.5f, 1.3f}) {
        for (int i = 0; i < 40; i++) {
            const GlobalMotion m{shift(rng), shift(rng), zoom(rng), rot(rng)};
            for (int form : {1, 2}) {
                MotionTransform t = motionToTransform(m, 1.0f, cx, cy, a, form);
                EXPECT_EQ(t.dxx, t.dyy);
                // The aspect enters the two cross terms unequally: at a = 0.5, dyx is -0.25 * dxy.
                EXPECT_NEAR(t.dyx, -a * a * t.dxy, 1e-6f);
                GlobalMotion back = transformToMotion(t, cx, cy, a, form);
                EXPECT_NEAR(back.dx, m.dx, 2e-3f) << form;
                EXPECT_NEAR(back.dy, m.dy, 2e-3f) << form;
                EXPECT_NEAR(back.zoom, m.zoom, 1e-5f) << form;
                EXPECT_NEAR(back.rot, m.rot, 1e-3f) << form;

                MotionTransform inv;
                invertMotion(t, inv);
                expectNear(composeTransforms(inv, t), kIdentityTransform, 2e-3f);
                expectNear(composeTransforms(t, inv), kIdentityTransform, 2e-3f);
            }
            MotionTransform forward = motionToTransform(m, 1.0f, cx, cy, a, 1);
            // Form 1 shifts after zooming and rotating about the centre, so its inverse must shift
            // back first. Form 2 has that order, and the fraction -1 negates the shift and angle
            // and inverts the zoom. Form 1 at -1 would not cancel, because shift and rotation do
            // not commute.
            MotionTransform undo = motionToTransform(m, -1.0f, cx, cy, a, 2);
            expectNear(composeTransforms(undo, forward), kIdentityTransform, 2e-3f);
        }
    }
}

// The transform does not remember the fraction, so reading it back yields the halved motion and
// not m.
TEST(GlomoMotion, FractionScalesEveryComponent) {
    const GlobalMotion m{4.0f, -2.0f, 1.21f, 3.0f};
    MotionTransform t = motionToTransform(m, 0.5f, 100.0f, 50.0f, 1.0f, 1);
    GlobalMotion half = transformToMotion(t, 100.0f, 50.0f, 1.0f, 1);
    EXPECT_NEAR(half.dx, 2.0f, 1e-4f);
    EXPECT_NEAR(half.dy, -1.0f, 1e-4f);
    // The zoom is raised to the power of the fraction, not scaled linearly: 1.21^0.5 = 1.1, where
    // halving the excess over 1 would give 1.105. Two half steps thus make one full step.
    EXPECT_NEAR(half.zoom, 1.1f, 1e-5f);
    EXPECT_NEAR(half.rot, 1.5f, 1e-4f);
    // Form 1 about the centre: the centre moves by the shift alone.
    EXPECT_NEAR(t.dxc + t.dxx * 100.0f + t.dxy * 50.0f, 102.0f, 1e-3f);
    // The y of the centre goes from 50 to 50 - 1 = 49, with the halved dy.
    EXPECT_NEAR(t.dyc + t.dyx * 100.0f + t.dyy * 50.0f, 49.0f, 1e-3f);
}

TEST(GlomoMotion, PropertiesRoundTripAndMissingOnesFail) {
    test::Core core(1);
    const VSAPI *api = core.api();
    VSMap *props = api->createMap();
    GlobalMotion m{};
    EXPECT_FALSE(readGlobalMotion(props, api, m));
    writeGlobalMotion(props, api, GlobalMotion{1.5f, -0.5f, 1.01f, 0.25f});
    ASSERT_TRUE(readGlobalMotion(props, api, m));
    // Exact equality holds because the map stores doubles, and a float survives the trip to double
    // and back unchanged.
    EXPECT_EQ(m.dx, 1.5f);
    EXPECT_EQ(m.dy, -0.5f);
    EXPECT_EQ(m.zoom, 1.01f);
    EXPECT_EQ(m.rot, 0.25f);
    // The other three properties stay valid, so the failure comes from the zoom's integer type
    // alone.
    api->propSetInt(props, kGlomoZoomKey, 1, paReplace); // wrong type
    EXPECT_FALSE(readGlobalMotion(props, api, m));
    api->freeMap(props);
}

// The clip is passed in and handed back through the same map: showInfoProperty replaces the node
// under "clip" and returns 1 when it succeeds.
TEST(GlomoInfo, ShowInfoPropertyPrintsTheProperty) {
    test::Core core(1);
    // A flat black frame holds no other detail, so a difference found at the end comes from the
    // drawn text.
    VSNodeRef *clip = core.makeClip(pfGray8, 160, 48, 1, test::constantFill(0), [](int, VSMap *props, const VSAPI *api) {
        api->propSetData(props, "Probe_info", "fn=0", 4, paReplace);
    });
    const VSAPI *api = core.api();
    VSMap *out = api->createMap();
    api->propSetNode(out, "clip", clip, paReplace);
    ASSERT_EQ(showInfoProperty("Probe_info", out, core.core(), api), 1);
    // propGetNode hands out a reference separate from the map's, so the node outlives freeMap.
    VSNodeRef *shown = core.own(api->propGetNode(out, "clip", 0, nullptr));
    api->freeMap(out);
    EXPECT_NE(shown, clip);
    test::Frame before = core.getFrame(clip, 0), after = core.getFrame(shown, 0);
    ASSERT_TRUE(after);
    EXPECT_NE(test::compareFrames(before, after), ""); // text drawn on the frame
}

} // namespace
} // namespace qn
