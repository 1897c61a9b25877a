// The stabilisation smoothing on made camera paths, the derived settings and
// the correction limits.
#include "glomo/glomo_stabilise.h"
#include "glomo/stabilise_smoothing.h"

#include "follower_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <utility>
#include <vector>

namespace {

qn::StabiliseSmoothing defaults(int frames = 200, float cutoff = 1.0f, float tzoom = 3.0f, int addzoom = 0,
                                float initzoom = 1.0f) {
    qn::StabiliseSmoothing s;
    qn::stabiliseSmoothingInit(s, 25.0f, cutoff, 0.9f, tzoom, addzoom, initzoom, 60.0f, 30.0f, 1.05f, 1.0f, 0, 640, 360,
                               1.0f,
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
        qn::stabiliseSmoothingInit(t, r.fps, r.cutoff, 0.9f, r.tzoom, 0, 1.0f, 60.0f, 30.0f, 1.05f, 1.0f, 0, 640, 360,
                                   1.0f,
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
    // Zoom weights of 0 (tzoom 0) with addzoom: the zoom is 1 / initzoom, and
    // 1 for an initzoom below 1 (the widest the adaptive zoom takes), as
    // without addzoom at initzoom 1.
    for (const float initzoom : {1.25f, 0.8f}) {
        SCOPED_TRACE("initzoom " + std::to_string(initzoom));
        const qn::StabiliseSmoothing s = defaults(200, 1.0f, 0.0f, 1, initzoom);
        ASSERT_EQ(s.zoomWindowLength, 0);
        std::vector<qn::MotionTransform> acc = {shift(0, 0), shift(3, 0), shift(0, 0)};
        std::vector<float> edge(3);
        const qn::StabiliseSmoothing plain = defaults(200, 1.0f, 0.0f, 0, std::max(1.0f, initzoom));
        expectNear(qn::smoothMotionAverage(s, acc.data(), edge.data(), 1),
                   qn::smoothMotionAverage(plain, acc.data(), edge.data(), 1), 0.0f);
    }
}

// Settings away from the defaults, so that no two constants coincide.
constexpr float kFps = 25.0f, kCutoff = 1.5f, kDamping = 0.7f, kAspect = 1.25f;

// The follower's constants from their definitions.
struct Constants {
    float o, v, h;
    Constants(float cutoff = kCutoff, float damping = kDamping, float fps = kFps) {
        const double j = 1.0 + 6.0 * double(damping) * double(damping);
        o = float(double(cutoff) / std::sqrt(j + std::sqrt(j * j + 3.0)));
        v = 39.44f / (fps * fps);
        h = 12.56f * damping / fps;
    }
};

// One component of the follower written out from its definition: spring K,
// dampings D1 and D2, stiffness st; S starts at the identity value of the
// component over its first two frames.
std::vector<float> referenceFollower(const std::vector<float> &a, float identity, float K, float D1, float D2,
                                     float st, float o) {
    std::vector<float> s(a.size(), identity);
    for (size_t k = 2; k < a.size(); k++)
        s[k] = qn::glomotest::followerStep(s[k - 1], s[k - 2], a[k], a[k - 1], a[k - 2], K, D1, D2, st, o);
    return s;
}

qn::StabiliseSmoothing madeUp(int addzoom, float initzoom, float tzoom, float dxmax, float dymax, float rotmax,
                              int width = 32, int height = 24) {
    qn::StabiliseSmoothing s;
    qn::stabiliseSmoothingInit(s, kFps, kCutoff, kDamping, tzoom, addzoom, initzoom, dxmax, dymax, 1.05f, rotmax, 0,
                               width, height, kAspect, 1000);
    return s;
}

// Method 0 on a short made-up path where every component moves at once:
// each one follows its own recursion, the shifts with their spring and
// damping, the rotation at twice their frequency, the zoom half-way to the
// path each frame, and the stiffness of each limit scales its terms.
TEST(StabiliseSmoothing, InertialComponentsFollowTheirRecursions) {
    const float dxmax = 8.0f, dymax = 12.0f, rotmax = 0.1f; // stiffness 0.625, 0.417 and 50
    const qn::StabiliseSmoothing s = madeUp(0, 1.0f, 3.0f, dxmax, dymax, rotmax);
    const std::vector<float> dxc = {0, 3, -2, 5, 1, 8, 4, 6, -3, 2};
    const std::vector<float> dyc = {0, -4, 2, -1, 6, -3, 2, 0, 5, -2};
    const std::vector<float> dxy = {0, 0.02f, -0.01f, 0.03f, 0.0f, -0.02f, 0.04f, 0.01f, -0.03f, 0.02f};
    const std::vector<float> dxx = {1, 1.02f, 0.97f, 1.05f, 1.0f, 0.96f, 1.03f, 1.01f, 0.98f, 1.04f};
    const int run = int(dxc.size());
    std::vector<qn::MotionTransform> acc(static_cast<size_t>(run)), smoothed(static_cast<size_t>(run));
    std::vector<float> edge(static_cast<size_t>(run)), zoom(static_cast<size_t>(run));
    for (size_t k = 0; k < size_t(run); k++)
        acc[k] = {dxc[k], dxx[k], dxy[k], dyc[k], -dxy[k] * kAspect * kAspect, dxx[k]};
    qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);

    const Constants c;
    const float shiftK = c.o * c.o * c.v, shiftD1 = c.h * c.o, shiftD2 = 0.5f * c.h * c.o;
    const std::vector<float> ex = referenceFollower(dxc, 0.0f, shiftK, shiftD1, shiftD2, 5.0f / dxmax, c.o);
    const std::vector<float> ey = referenceFollower(dyc, 0.0f, shiftK, shiftD1, shiftD2, 5.0f / dymax, c.o);
    const std::vector<float> er =
        referenceFollower(dxy, 0.0f, 4.0f * shiftK, 2.0f * shiftD1, 2.0f * shiftD2, 5.0f / rotmax, c.o);
    float ez = 1.0f, previous = 1.0f;
    for (size_t k = 0; k < size_t(run); k++) {
        SCOPED_TRACE("frame " + std::to_string(k));
        if (k >= 2)
            ez = (dxx[k] + previous) * 0.5f;
        previous = ez;
        EXPECT_NEAR(smoothed[k].dxc, ex[k], 1e-4f);
        EXPECT_NEAR(smoothed[k].dyc, ey[k], 1e-4f);
        EXPECT_NEAR(smoothed[k].dxy, er[k], 1e-6f);
        EXPECT_NEAR(smoothed[k].dyx, -er[k] * kAspect * kAspect, 2e-6f);
        EXPECT_NEAR(smoothed[k].dxx, ez, 1e-6f);
        EXPECT_NEAR(smoothed[k].dyy, ez, 1e-6f);
    }
    // The path moves enough for the stiffness to count in every component.
    const std::vector<float> linear[] = {
        referenceFollower(dxc, 0.0f, shiftK, shiftD1, shiftD2, 0.0f, c.o),
        referenceFollower(dyc, 0.0f, shiftK, shiftD1, shiftD2, 0.0f, c.o),
        referenceFollower(dxy, 0.0f, 4.0f * shiftK, 2.0f * shiftD1, 2.0f * shiftD2, 0.0f, c.o)};
    EXPECT_GT(std::fabs(linear[0].back() - ex.back()), 0.1f);
    EXPECT_GT(std::fabs(linear[1].back() - ey.back()), 0.1f);
    EXPECT_GT(std::fabs(linear[2].back() - er.back()), 0.001f);
}

// Whether frame k, shown with the correction that smoothed position sk on
// path position ak gives (at the base zoom, faded and limited as rendered),
// keeps its centre in the picture and at least half the picture's size.
bool keepsPicture(const qn::StabiliseSmoothing &s, const qn::MotionTransform &sk, const qn::MotionTransform &ak,
                  int k) {
    qn::MotionTransform inverse;
    qn::invertMotion(ak, inverse);
    const qn::MotionTransform zoomed = qn::composeTransforms(qn::stabiliseZoomTransform(s, s.baseZoom), sk);
    bool reset = false;
    const qn::GlobalMotion g = qn::inertialCorrection(s, qn::composeTransforms(zoomed, inverse), k, reset);
    return reset || (std::fabs(g.dx) <= s.cx && std::fabs(g.dy) * s.aspect <= s.cy && g.zoom <= 2.0f * s.baseZoom);
}

// Tight limits make the stiffness terms outgrow the spring, and on a shaky
// path the recursion runs off, past the frame and then past every float.
// The follower instead starts again on the path at the frame whose
// correction, limited, would lose the picture: that frame gets no
// correction, and the recursion runs anew from it and the frame before, both
// put on the path. Each component on its own, the others still.
TEST(StabiliseSmoothing, InertialFollowerStartsAgainWhereItLeavesThePath) {
    const int run = 40, width = 32, height = 24;
    const qn::StabiliseSmoothing s = madeUp(0, 1.0f, 3.0f, 1.0f, 1.0f, 0.01f, width, height);
    const Constants c;
    const float K = c.o * c.o * c.v, D1 = c.h * c.o, D2 = 0.5f * c.h * c.o;
    struct Component {
        const char *name;
        float amplitude, K, D1, D2, stiffness;
        float qn::MotionTransform::*x;
    };
    const Component components[] = {
        {"dxc", 12.0f, K, D1, D2, 5.0f, &qn::MotionTransform::dxc},
        {"dyc", 9.0f, K, D1, D2, 5.0f, &qn::MotionTransform::dyc},
        {"dxy", 0.05f, 4.0f * K, 2.0f * D1, 2.0f * D2, 500.0f, &qn::MotionTransform::dxy},
    };
    for (const Component &m : components) {
        SCOPED_TRACE(m.name);
        const size_t count = run;
        std::vector<float> a(count, 0.0f), edge(count), zoom(count);
        std::vector<qn::MotionTransform> acc(count, qn::kIdentityTransform), smoothed(count);
        for (size_t k = 0; k < size_t(run); k++) {
            a[k] = m.amplitude * std::sin(1.3f * float(k));
            acc[k].*m.x = a[k];
            acc[k].dyx = -acc[k].dxy * kAspect * kAspect;
        }
        // The path with this component's value replaced by v.
        auto at = [&](float v, size_t k) {
            qn::MotionTransform t = acc[k];
            t.*m.x = v;
            t.dyx = -t.dxy * kAspect * kAspect;
            return t;
        };
        auto away = [&](float v, size_t k) { return !keepsPicture(s, at(v, k), acc[k], int(k)); };
        const std::vector<float> plain = referenceFollower(a, 0.0f, m.K, m.D1, m.D2, m.stiffness, c.o);
        size_t left = 1;
        while (left < size_t(run) && !away(plain[left], left))
            left++;
        ASSERT_LT(left + 4, size_t(run)) << "the plain recursion stays on the picture";

        qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);
        for (size_t k = 0; k + 1 < left; k++)
            EXPECT_NEAR(smoothed[k].*m.x, plain[k], 1e-4f * (1.0f + std::fabs(plain[k]))) << "frame " << k;
        // From the frame it left at and the one before, both put on the
        // path, the recursion runs anew (at the path's own speed).
        expectNear(smoothed[left - 1], acc[left - 1], 0.0f);
        expectNear(smoothed[left], acc[left], 0.0f);
        std::vector<float> again(a.begin() + long(left) - 1, a.end());
        for (size_t j = 2; j < again.size(); j++)
            again[j] = qn::glomotest::followerStep(again[j - 1], again[j - 2], a[left - 1 + j], a[left - 2 + j],
                                                   a[left - 3 + j], m.K, m.D1, m.D2, m.stiffness, c.o);
        // Up to the frame before the next restart, which puts it on the path.
        for (size_t j = 2; j + 1 < again.size() && !away(again[j + 1], left + j); j++)
            EXPECT_NEAR(smoothed[left - 1 + j].*m.x, again[j], 1e-4f * (1.0f + std::fabs(again[j])))
                << "frame " << left - 1 + j;
        for (size_t k = 0; k < size_t(run); k++)
            EXPECT_FALSE(away(smoothed[k].*m.x, k)) << "frame " << k << ": " << smoothed[k].*m.x;

        // The frame where the follower left gets no correction.
        const qn::MotionTransform none = qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(),
                                                                  zoom.data(), 0, int(left));
        expectNear(none, qn::kIdentityTransform, 1e-6f);
    }
}

// Every frame of a run from a scene start is checked, the first one (where
// the follower still rests, so that its correction undoes the whole step of
// the path) and the one after a restart included: a path whose speed changes
// by more than half the frame (here 16 samples) gives that frame no
// correction, and every other frame keeps the picture. A run cut short by the
// look-back limit checks frame n alone: its earlier frames are rendered from
// runs of their own, and where n keeps the picture its correction is the
// plain follower's.
TEST(StabiliseSmoothing, InertialChecksEveryFrameOfTheRun) {
    const int width = 32, height = 24;
    const qn::StabiliseSmoothing s = madeUp(0, 1.0f, 3.0f, 1e25f, 1e25f, 1.0f, width, height);
    const std::vector<float> steps = {0, 20, -20, 20, -20, 1, 2, -1, 20, -20, 3};
    const size_t count = steps.size();
    std::vector<qn::MotionTransform> acc(count, qn::kIdentityTransform), smoothed(count);
    std::vector<float> edge(count), zoom(count), a(count, 0.0f);
    for (size_t k = 1; k < count; k++) {
        a[k] = a[k - 1] + steps[k];
        acc[k].dxc = a[k];
    }
    for (int n = 1; n < int(count); n++) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const qn::MotionTransform c =
            qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, n);
        EXPECT_LE(std::fabs(c.dxc), 0.5f * float(width)) << "the frame loses its picture";
        if (std::fabs(steps[size_t(n)] - steps[size_t(n) - 1]) > 0.5f * float(width))
            expectNear(c, qn::kIdentityTransform, 1e-4f);
    }

    const Constants k;
    const std::vector<float> plain =
        referenceFollower(a, 0.0f, k.o * k.o * k.v, k.h * k.o, 0.5f * k.h * k.o, 5.0f / 1e25f, k.o);
    for (int n = 1; n < int(count); n++) {
        SCOPED_TRACE("cold run to frame " + std::to_string(n));
        const qn::MotionTransform c =
            qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, n, false);
        if (std::fabs(plain[size_t(n)] - a[size_t(n)]) <= 0.5f * float(width))
            EXPECT_NEAR(c.dxc, plain[size_t(n)] - a[size_t(n)], 1e-3f);
        else
            expectNear(c, qn::kIdentityTransform, 1e-4f);
    }
}

// The adaptive zoom of method 0 on a jolt and its return, in a small frame
// where the uncovered border is large: the edge zoom of each frame is
// 1 - |S.dxc - A.dxc| / cx (at most 1 / initzoom), and the zoom follows it
// as a second-order follower of its own, released more slowly when it grows,
// from the widest zoom it takes, min(1, 1 / initzoom), and between its floor
// and 1.
TEST(StabiliseSmoothing, InertialAdaptiveZoomFollowsTheEdges) {
    const std::vector<float> jolt = {0, 0, 5, 6, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // More than the frame's width away: the edges ask for a zoom below 0, and
    // the zoom stops at its floor, 1/16 of the widest it takes.
    const std::vector<float> leap = {0, 0, 30, 34, 34, 30, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        float initzoom;
        const std::vector<float> &dxc;
        bool floored;
    };
    for (const Case &t : {Case{1.05f, jolt, false}, Case{0.9f, jolt, false}, Case{1.05f, leap, true},
                          Case{0.05f, leap, true}}) {
        const float initzoom = t.initzoom;
        SCOPED_TRACE("initzoom " + std::to_string(initzoom) + (t.floored ? ", leap" : ", jolt"));
        const float tzoom = 0.8f, m = 1.0f / initzoom, floor = std::min(1.0f, m) / 16.0f;
        const qn::StabiliseSmoothing s = madeUp(1, initzoom, tzoom, 0.0f, 0.0f, 0.0f); // a linear follower
        const std::vector<float> &dxc = t.dxc;
        const int run = int(dxc.size());
        std::vector<qn::MotionTransform> acc(static_cast<size_t>(run)), smoothed(static_cast<size_t>(run));
        std::vector<float> edge(static_cast<size_t>(run)), zoom(static_cast<size_t>(run));
        for (size_t k = 0; k < size_t(run); k++)
            acc[k] = {dxc[k], 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
        const qn::MotionTransform correction =
            qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);

        const Constants c;
        const std::vector<float> sx =
            referenceFollower(dxc, 0.0f, c.o * c.o * c.v, c.h * c.o, 0.5f * c.h * c.o, 0.0f, c.o);
        const float cx = 16.0f;
        std::vector<float> e(size_t(run), std::min(1.0f, m)), z(size_t(run), std::min(1.0f, m));
        const float fz = 1.0f / (kCutoff * tzoom);
        bool released = false, floored = false;
        for (size_t i = 2; i < size_t(run); i++) {
            e[i] = std::min(m, 1.0f - std::fabs(sx[i] - dxc[i]) / cx);
            auto step = [&](float f) {
                const float p = 2.0f * z[i - 1] - z[i - 2];
                const float spring = c.o * c.o * c.v * f * f * (z[i - 1] - e[i - 1]);
                const float y = p - c.o * f * c.h * ((z[i - 1] - z[i - 2]) - (e[i - 1] - e[i - 2])) - spring;
                return p - 0.5f * c.o * f * c.h * ((y - z[i - 2]) - (e[i] - e[i - 2])) - spring;
            };
            float y = step(fz);
            if (y > z[i - 1]) {
                y = step(0.7f * fz);
                released = true;
            }
            floored = floored || !(y >= floor);
            z[i] = std::max(floor, std::min(1.0f, y));
        }
        // The sequence reaches the slower release, and the floor on the leap.
        ASSERT_TRUE(released);
        ASSERT_EQ(floored, t.floored);
        for (size_t i = 0; i < size_t(run); i++) {
            EXPECT_NEAR(edge[i], e[i], 1e-5f) << "frame " << i;
            EXPECT_NEAR(zoom[i], z[i], 1e-5f) << "frame " << i;
        }
        // The last frame's correction: its shift, then the zoom about the centre.
        const size_t last = size_t(run) - 1;
        EXPECT_NEAR(correction.dxx, z[last], 1e-5f);
        EXPECT_NEAR(correction.dxc, cx * (1.0f - z[last]) + z[last] * (sx[last] - dxc[last]), 1e-4f);
        EXPECT_NEAR(correction.dyc, 12.0f * (1.0f - z[last]), 1e-4f);
        EXPECT_LT(*std::min_element(z.begin(), z.end()), 0.9f); // the zoom moved well below m
    }
}

// Method 1 over a window of three frames each side: the cosine-weighted mean
// of the shifts and the rotation, the zoom over the three middle frames, and
// with addzoom the zoom-window mean of each frame's edge zoom.
TEST(StabiliseSmoothing, AverageComponentsAndAdaptiveZoom) {
    const float tzoom = 0.4f; // zoom window 2
    const std::vector<float> dxc = {-2, 1, 3, 7, 4, 2, 6}, dyc = {1, -3, 0, 2, 5, -1, 3};
    // An initzoom below 1/16 too: the zoom lies between its floor and 1 as
    // with any other.
    for (const auto &[addzoom, initzoom] : {std::pair{0, 1.0f}, std::pair{1, 1.0f}, std::pair{1, 0.05f}}) {
        SCOPED_TRACE("addzoom " + std::to_string(addzoom) + ", initzoom " + std::to_string(initzoom));
        const float m = 1.0f / initzoom;
        const qn::StabiliseSmoothing s = madeUp(addzoom, initzoom, tzoom, 60.0f, 30.0f, 1.0f);
        ASSERT_EQ(s.radius, 4);
        ASSERT_EQ(s.zoomWindowLength, 2);
        const int r = 3;
        // Rotation and zoom only without addzoom: its edge zoom is worked out
        // here for shifts alone.
        const std::vector<float> dxy = addzoom ? std::vector<float>(7, 0.0f)
                                               : std::vector<float>{0.01f, -0.02f, 0.0f, 0.03f, 0.01f, -0.01f, 0.02f};
        const std::vector<float> dxx = addzoom ? std::vector<float>(7, 1.0f)
                                               : std::vector<float>{1.0f, 1.1f, 0.98f, 1.04f, 1.02f, 0.9f, 1.0f};
        std::vector<qn::MotionTransform> acc(7);
        std::vector<float> edge(7);
        for (size_t k = 0; k < 7; k++)
            acc[k] = {dxc[k], dxx[k], dxy[k], dyc[k], -dxy[k] * kAspect * kAspect, dxx[k]};
        const qn::MotionTransform correction = qn::smoothMotionAverage(s, acc.data(), edge.data(), r);

        auto q = [](int distance) {
            return distance < 4 ? std::cos(float(distance) * 0.5f * 3.14159265f / 4.0f) : 0.0f;
        };
        double w = 0, mx = 0, my = 0, mr = 0, zw = 0, mz = 0;
        for (int k = 0; k < 7; k++) {
            const double wk = q(std::abs(k - r));
            w += wk;
            mx += wk * dxc[size_t(k)];
            my += wk * dyc[size_t(k)];
            mr += wk * dxy[size_t(k)];
            if (std::abs(k - r) <= 1) {
                zw += wk;
                mz += wk * dxx[size_t(k)];
            }
        }
        mx /= w;
        my /= w;
        mr /= w;
        mz /= zw;
        const float cx = 16.0f, cy = 12.0f;
        float z = m;
        if (addzoom) {
            // Zoom weights cos(j * pi / 4) for j < 2: frames r - 1 .. r + 1,
            // each with the edge zoom of the average against its own path.
            double num = 0, den = 0;
            for (int k = r - 1; k <= r + 1; k++) {
                const double wk = std::cos(std::abs(k - r) * 0.25 * 3.14159265);
                const double e = std::min({double(m), 1.0 - std::fabs(mx - dxc[size_t(k)]) / cx,
                                           1.0 - std::fabs(my - dyc[size_t(k)]) / cy});
                num += wk * e;
                den += wk;
            }
            z = float(std::min(1.0, num / den));
            EXPECT_LT(z, m - 0.05f); // the borders, not initzoom, set it
        }
        // The correction applied after frame n's path is the average zoomed by z about the centre.
        const qn::MotionTransform average = {float(mx), float(mz), float(mr), float(my),
                                             -float(mr) * kAspect * kAspect, float(mz)};
        expectNear(qn::composeTransforms(correction, acc[size_t(r)]),
                   qn::composeTransforms(qn::stabiliseZoomTransform(s, z), average), 2e-5f);
    }
}

// The cutoff bound of method 0: closed forms where the damping sets it
// through damping w < 1 and without damping, and for every damping a linear
// follower (no stiffness) that settles just below the bound and grows just
// past it.
TEST(StabiliseSmoothing, InertialCutoffBound) {
    const double kappa = 4.0 * 39.44 / (12.56 * 12.56);
    auto divisor = [](double d) {
        const double j = 1.0 + 6.0 * d * d;
        return std::sqrt(j + std::sqrt(j * j + 3.0));
    };
    EXPECT_NEAR(qn::inertialCutoffLimit(25.0, 0.0), 25.0 * 2.0 / std::sqrt(kappa) * divisor(0.0) / 12.56, 1e-9);
    for (const double d : {0.3, 0.9, 2.0, 1e6})
        EXPECT_NEAR(qn::inertialCutoffLimit(25.0, d), 25.0 / d * divisor(d) / 12.56, 1e-9) << d;
    EXPECT_NEAR(qn::inertialCutoffLimit(30.0, 0.9) / 30.0, 0.30607, 1e-5);
    EXPECT_EQ(qn::inertialCutoffLimit(25.0, -0.01), 0.0);
    // Continuous in the damping from 0 up: a tiny damping gives the undamped
    // bound, not one that grows as 1 / damping.
    for (const double d : {1e-45, 1e-20, 1e-9, 1e-6})
        EXPECT_NEAR(qn::inertialCutoffLimit(25.0, d) / qn::inertialCutoffLimit(25.0, 0.0), 1.0, 1e-6) << d;
    EXPECT_EQ(qn::inertialCutoffLimit(0.0, 0.9), 0.0);

    const int run = 600;
    for (const float damping : {0.0f, 1e-9f, 0.1f, 0.2f, 0.9f, 3.0f}) {
        const bool undamped = damping < 1e-6f; // the swing keeps its size over the run
        const double limit = qn::inertialCutoffLimit(kFps, damping);
        for (const double share : {0.97, 1.03}) {
            qn::StabiliseSmoothing s;
            qn::stabiliseSmoothingInit(s, kFps, float(limit * share), damping, 3.0f, 0, 1.0f, 0.0f, 0.0f, 1.05f, 0.0f, 0,
                                       64, 48, 1.0f, run);
            // A single jolt of the rotation and of the shift, else a still camera.
            std::vector<qn::MotionTransform> acc(run, qn::kIdentityTransform), smoothed(run);
            std::vector<float> edge(run), zoom(run);
            for (int k = 3; k < run; k++)
                acc[size_t(k)] = {1.0f, 1.0f, 0.01f, 0.0f, -0.01f, 1.0f};
            qn::smoothMotionInertial(s, acc.data(), smoothed.data(), edge.data(), zoom.data(), 0, run - 1);
            // The largest deviation of the last 50 frames and of the run: past
            // the bound the swing grows from the jolt's 0.01 until the
            // follower leaves the path (the right edge's midpoint 24 samples
            // off at a deviation of 0.375) and starts again on it.
            float tail = 0.0f, peak = 0.0f;
            for (int k = 0; k < run; k++) {
                const float deviation = std::fabs(smoothed[size_t(k)].dxy - acc[size_t(k)].dxy);
                if (!(deviation <= peak))
                    peak = deviation;
                if (k >= run - 50 && !(deviation <= tail))
                    tail = deviation;
            }
            if (share < 1.0)
                EXPECT_LT(tail, undamped ? 0.1f : 0.001f) << damping; // the undamped swing stays
            else
                EXPECT_GT(peak, 0.25f) << damping;
            // The shifts, at half the rotation's frequency, settle either way.
            EXPECT_LT(std::fabs(smoothed[size_t(run) - 1].dxc - 1.0f), undamped ? 3.0f : 0.01f) << damping;
        }
    }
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
