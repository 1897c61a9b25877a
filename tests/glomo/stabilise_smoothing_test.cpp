// The stabilisation smoothing on made camera paths, the derived settings and
// the correction limits.
#include "glomo/glomo_stabilise.h"
#include "glomo/stabilise_smoothing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

qn::StabiliseSmoothing defaults(int frames = 200, float cutoff = 1.0f, float tzoom = 3.0f, int addzoom = 0,
                                float initzoom = 1.0f) {
    qn::StabiliseSmoothing s;
    qn::stabiliseSmoothingInit(s, 25.0f, cutoff, 0.9f, tzoom, addzoom, initzoom, 60.0f, 30.0f, 1.0f, 640, 360, 1.0f,
                               frames);
    return s;
}

qn::MotionTransform shift(float dx, float dy) { return {dx, 1.0f, 0.0f, dy, 0.0f, 1.0f}; }

void expectNear(const qn::MotionTransform &a, const qn::MotionTransform &b, float tol) {
    EXPECT_NEAR(a.dxc, b.dxc, tol);
    EXPECT_NEAR(a.dxx, b.dxx, tol);
    EXPECT_NEAR(a.dxy, b.dxy, tol);
    EXPECT_NEAR(a.dyc, b.dyc, tol);
    EXPECT_NEAR(a.dyx, b.dyx, tol);
    EXPECT_NEAR(a.dyy, b.dyy, tol);
}

TEST(StabiliseSmoothing, DerivedSettings) {
    const qn::StabiliseSmoothing s = defaults();
    const float j = 5.86f;
    EXPECT_FLOAT_EQ(s.normCutoff, 1.0f / std::sqrt(j + std::sqrt(j * j + 3.0f)));
    EXPECT_EQ(s.radius, 6);
    EXPECT_EQ(s.zoomWindowLength, 6);
    ASSERT_EQ(s.positionWindow.size(), 7u);
    EXPECT_FLOAT_EQ(s.positionWindow[0], 1.0f);
    EXPECT_NEAR(s.positionWindow[3], std::cos(3 * 0.5 * M_PI / 6), 1e-6);
    EXPECT_EQ(s.positionWindow[6], 0.0f);
    EXPECT_FLOAT_EQ(s.dxStiffness, 5.0f / 60.0f);

    // radius and the zoom window stay within 0 and the frame count.
    struct Bound {
        float cutoff, tzoom;
        int frames, radius, zoomLength;
    };
    const Bound bounds[] = {
        {10.0f, 3.0f, 200, 0, 0},                                        // cutoff above fps/4
        {1e-30f, 3.0f, 50, 50, 18},                                      // a look-back past the clip
        {1.0f, std::numeric_limits<float>::quiet_NaN(), 200, 6, 0},      // NaN tzoom
        {1.0f, -5.0f, 200, 6, 0},
        {std::numeric_limits<float>::quiet_NaN(), 1e30f, 200, 0, 0},
        {1e-30f, 1e30f, 40, 40, 40},
    };
    for (const Bound &b : bounds) {
        const qn::StabiliseSmoothing t = defaults(b.frames, b.cutoff, b.tzoom);
        EXPECT_EQ(t.radius, b.radius) << b.cutoff << " " << b.tzoom;
        EXPECT_EQ(t.zoomWindowLength, b.zoomLength) << b.cutoff << " " << b.tzoom;
        EXPECT_EQ(t.positionWindow.size(), size_t(b.radius) + 1);
    }

    // Both counts are single-precision quotients and products, truncated:
    // 24 / (0.1 * 4) is exactly 60 in floats (59.99... in doubles).
    struct Rate {
        float fps, cutoff, tzoom;
        int radius, zoomLength;
    };
    for (const Rate &r : {Rate{24.0f, 0.1f, 3.0f, 60, 18}, Rate{24.0f, 0.2f, 3.0f, 30, 18},
                          Rate{60.0f, 0.05f, 3.0f, 300, 45}, Rate{25.0f, 1.0f, 3.0f, 6, 6}}) {
        qn::StabiliseSmoothing t;
        qn::stabiliseSmoothingInit(t, r.fps, r.cutoff, 0.9f, r.tzoom, 0, 1.0f, 60.0f, 30.0f, 1.0f, 640, 360, 1.0f,
                                   1000);
        EXPECT_EQ(t.radius, r.radius) << r.fps << " " << r.cutoff;
        EXPECT_EQ(t.zoomWindowLength, r.zoomLength) << r.fps << " " << r.cutoff;
    }
}

TEST(StabiliseSmoothing, EdgeZoom) {
    const qn::StabiliseSmoothing s = defaults();
    EXPECT_FLOAT_EQ(qn::stabiliseEdgeZoom(s, shift(0, 0)), 1.0f);
    EXPECT_FLOAT_EQ(qn::stabiliseEdgeZoom(s, shift(8, 0)), 1.0f - 8.0f / 320.0f);   // right edge reads outside
    EXPECT_FLOAT_EQ(qn::stabiliseEdgeZoom(s, shift(0, -9)), 1.0f - 9.0f / 180.0f);  // top edge reads outside
    const qn::StabiliseSmoothing zoomed = defaults(200, 1.0f, 3.0f, 1, 1.25f);
    EXPECT_FLOAT_EQ(qn::stabiliseEdgeZoom(zoomed, shift(1, 0)), 0.8f);  // at most 1 / initzoom
}

TEST(StabiliseSmoothing, InertialTwoFrameRunUndoesTheStep) {
    for (const float initzoom : {1.0f, 1.2f}) {
        const qn::StabiliseSmoothing s = defaults(200, 1.0f, 3.0f, 0, initzoom);
        const qn::MotionTransform step =
            qn::motionToTransform(qn::GlobalMotion{3.5f, -2.0f, 1.01f, 0.3f}, 1.0f, s.cx, s.cy, 1.0f, 1);
        std::vector<qn::MotionTransform> acc = {qn::kIdentityTransform, step}, smoothed(2);
        std::vector<float> edge(2), zoom(2);
        const qn::MotionTransform c = qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(),
                                                               zoom.data(), 40, 41);
        // C then the step is the zoom by 1 / initzoom alone.
        expectNear(qn::composeTransforms(c, step), qn::stabiliseZoomTransform(s, 1.0f / initzoom), 2e-4f);
    }
}

TEST(StabiliseSmoothing, InertialCorrectsJitterButNotASteadyPan) {
    const qn::StabiliseSmoothing s = defaults();
    const int run = 200;
    std::vector<qn::MotionTransform> acc(run), smoothed(run);
    std::vector<float> edge(run), zoom(run);
    // A steady pan: the correction of the last frame dies out.
    for (int k = 0; k < run; k++)
        acc[size_t(k)] = shift(2.0f * float(k), -1.0f * float(k));
    qn::MotionTransform c =
        qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);
    EXPECT_NEAR(c.dxc, 0.0f, 0.05f);
    EXPECT_NEAR(c.dyc, 0.0f, 0.05f);
    // A jolt of 6 samples at the last frame is mostly taken back.
    acc[size_t(run - 1)].dxc += 6.0f;
    c = qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);
    EXPECT_LT(c.dxc, -5.0f);
    EXPECT_GT(c.dxc, -6.5f);
}

TEST(StabiliseSmoothing, InertialAdaptiveZoomHidesTheBorders) {
    const qn::StabiliseSmoothing s = defaults(200, 1.0f, 3.0f, 1);
    const int run = 120;
    std::vector<qn::MotionTransform> acc(run), smoothed(run);
    std::vector<float> edge(run), zoom(run);
    // The camera shakes by 6 samples every other frame: the smoothed path
    // stays in between, so the correction moves the picture by about 3 and
    // the zoom grows to cover that.
    for (int k = 0; k < run; k++)
        acc[size_t(k)] = shift(k % 2 ? 6.0f : 0.0f, 0.0f);
    const qn::MotionTransform c =
        qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);
    EXPECT_LT(zoom[size_t(run - 1)], 1.0f);
    EXPECT_GT(zoom[size_t(run - 1)], 0.95f);
    EXPECT_LT(c.dxx, 1.0f); // the correction samples a smaller area: a magnification
}

TEST(StabiliseSmoothing, AverageOfTheWindow) {
    const qn::StabiliseSmoothing s = defaults();
    // r = 1 around a frame displaced by 3 samples.
    std::vector<qn::MotionTransform> acc = {shift(0, 0), shift(3, -3), shift(0, 0)};
    std::vector<float> edge(3);
    const qn::MotionTransform c = qn::smoothMotionAverage(s, acc.data(), edge.data(), 1);
    const float q = s.positionWindow[1];
    const float mean = 3.0f / (1.0f + 2.0f * q);
    EXPECT_NEAR(c.dxc, mean - 3.0f, 1e-4);
    EXPECT_NEAR(c.dyc, 3.0f - mean, 1e-4);
    EXPECT_NEAR(c.dxx, 1.0f, 1e-6);

    // r = 0: the zoom transform alone.
    const qn::StabiliseSmoothing zoomed = defaults(200, 1.0f, 3.0f, 0, 1.25f);
    std::vector<qn::MotionTransform> one = {qn::kIdentityTransform};
    expectNear(qn::smoothMotionAverage(zoomed, one.data(), edge.data(), 0), qn::stabiliseZoomTransform(zoomed, 0.8f),
               1e-6f);
}

TEST(StabiliseSmoothing, AverageWithZeroWeightsIsTheIdentityAverage) {
    for (const int addzoom : {0, 1}) {
        // cutoff above a quarter of the frame rate: radius 0, its one weight 0.
        qn::StabiliseSmoothing s = defaults(200, 10.0f, 3.0f, addzoom, 1.25f);
        ASSERT_EQ(s.radius, 0);
        std::vector<qn::MotionTransform> one = {qn::kIdentityTransform};
        std::vector<float> edge(3);
        const qn::MotionTransform c = qn::smoothMotionAverage(s, one.data(), edge.data(), 0);
        expectNear(c, qn::stabiliseZoomTransform(s, 0.8f), 1e-6f);
        // Zero weights over a wider window give the same identity average.
        s.positionWindow.assign(2, 0.0f);
        std::vector<qn::MotionTransform> acc = {shift(1, 0), shift(4, 2), shift(7, 1)};
        const qn::MotionTransform w = qn::smoothMotionAverage(s, acc.data(), edge.data(), 1);
        expectNear(qn::composeTransforms(w, acc[1]), qn::stabiliseZoomTransform(s, 0.8f), 1e-5f);
        EXPECT_TRUE(std::isfinite(w.dxc) && std::isfinite(w.dxx));
    }
    // Zoom weights of 0 (tzoom 0) with addzoom: the zoom is 1 / initzoom.
    qn::StabiliseSmoothing s = defaults(200, 1.0f, 0.0f, 1, 1.25f);
    ASSERT_EQ(s.zoomWindowLength, 0);
    std::vector<qn::MotionTransform> acc = {shift(0, 0), shift(3, 0), shift(0, 0)};
    std::vector<float> edge(3);
    qn::StabiliseSmoothing plain = s;
    plain.addzoom = 0;
    expectNear(qn::smoothMotionAverage(s, acc.data(), edge.data(), 1),
               qn::smoothMotionAverage(plain, acc.data(), edge.data(), 1), 0.0f);
}

TEST(StabiliseLimits, SoftLimitsAndResets) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        float dx, dy, zoom, rot;
        float dxmax, dymax, zoommax, rotmax;
        float edx, edy, ezoom, erot;
        bool reset;
    };
    const Case cases[] = {
        {"within the limits", 10, -5, 1.01f, 0.5f, 60, 30, 1.05f, 1, 10, -5, 1.01f, 0.5f, false},
        {"dx 240 under 60", 240, 0, 1, 0, 60, 30, 1.05f, 1, 120, 0, 1, 0, false},
        {"dx -240 under 60", -240, 0, 1, 0, 60, 30, 1.05f, 1, -120, 0, 1, 0, false},
        {"dy and rot", 0, 120, 1, -4, 60, 30, 1.05f, 1, 0, 60, 1, -2, false},
        {"zoom above", 0, 0, 1.2f, 0, 60, 30, 1.05f, 1, 0, 0, 1.1f, 0, false},
        {"zoom below", 0, 0, 0.8f, 0, 60, 30, 1.05f, 1, 0, 0, 0.9f, 0, false},
        {"negative dxmax resets", 61, 3, 1.02f, 0.2f, -60, 30, 1.05f, 1, 0, 0, 1, 0, true},
        {"negative dxmax within", 59, 3, 1.02f, 0.2f, -60, 30, 1.05f, 1, 59, 3, 1.02f, 0.2f, false},
        {"negative zoommax resets", 1, 1, 1.2f, 0.2f, 60, 30, -1.05f, 1, 0, 0, 1, 0, true},
        {"NaN dy resets", 5, nan, 1, 0, 60, 30, 1.05f, 1, 0, 0, 1, 0, true},
        {"infinite zoom resets", 5, 1, inf, 0, 60, 30, 1.05f, 1, 0, 0, 1, 0, true},
        {"limit 0 takes the value to 0", 5, 0, 1, 0, 0, 30, 1.05f, 1, 0, 0, 1, 0, false},
    };
    for (const Case &c : cases) {
        float dx = c.dx, dy = c.dy, zoom = c.zoom, rot = c.rot;
        const bool reset = qn::limitCorrection(dx, dy, zoom, rot, c.dxmax, c.dymax, c.zoommax, c.rotmax, 1.0f);
        EXPECT_EQ(reset, c.reset) << c.what;
        EXPECT_FLOAT_EQ(dx, c.edx) << c.what;
        EXPECT_FLOAT_EQ(dy, c.edy) << c.what;
        EXPECT_NEAR(zoom, c.ezoom, 1e-6) << c.what;
        EXPECT_FLOAT_EQ(rot, c.erot) << c.what;
    }
}

} // namespace
