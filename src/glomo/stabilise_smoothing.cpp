// Stabilisation smoothing: the inertial follower and the windowed average,
// both in single precision.
#include "glomo/stabilise_smoothing.h"

#include <algorithm>
#include <cmath>

namespace qn {

namespace {

constexpr float kPi = 3.14159265358979f;

// How many times the adaptive zoom may magnify at most, from the widest it
// shows.
constexpr float kAdaptiveZoomRange = 16.0f;

// A count derived from the settings (a single-precision value, truncated),
// kept within 0..limit; a NaN gives 0.
int32_t boundedCount(float value, int32_t limit) {
    if (!(value > 0.0f))
        return 0;
    return double(value) >= double(limit) ? limit : int32_t(value);
}

// The follower's constants for one component: spring K, damping D1 of the
// prediction and D2 of the correction.
struct FollowerConstants {
    float K, D1, D2;
};

// One step of the follower for component x: s1, s2 the smoothed path at the
// two frames before, a0, a1, a2 the real path at this frame and the two
// before.
float followStep(float s1, float s2, float a0, float a1, float a2, float stiff, float o, const FollowerConstants &c) {
    const float p = 2.0f * s1 - s2;
    const float dev = s1 - a1;
    const float spring = c.K * dev * (1.0f + std::fabs(dev) * stiff);
    const float f1 = (s1 - s2) - (a1 - a2);
    const float y = p - (1.0f + std::fabs(f1) * stiff * 0.5f / o) * c.D1 * f1 - spring;
    const float f2 = (y - s2) - (a0 - a2);
    return p - (1.0f + std::fabs(f2) * 0.5f * (stiff * 0.5f / o)) * c.D2 * f2 - spring;
}

// sqrt(|v| * limit) with the sign of v, in double precision.
float softLimit(float v, float limit) {
    const double q = std::sqrt(std::fabs(double(v)) * double(limit));
    return float(v < 0.0f ? -q : q);
}

// Whether a correction as rendered still shows at least half the picture
// along each axis: the frame centre stays inside the source frame, and the
// zoom shrinks the picture to no less than half the size the base zoom shows.
bool keepsPicture(const StabiliseSmoothing &s, const GlobalMotion &c) {
    return std::fabs(c.dx) <= s.cx && std::fabs(c.dy) * s.aspect <= s.cy && c.zoom <= 2.0f * s.baseZoom;
}

// The adaptive zoom of both methods: at most 1 (it never shows the picture
// smaller than it is), nor below 1 / kAdaptiveZoomRange of the widest zoom it
// takes, restZoom. Edges far off the picture ask for a zoom near 0 or below
// it (a flat frame, or none at all); NaN gives 1.
float boundAdaptiveZoom(const StabiliseSmoothing &s, float z) {
    z = std::min(1.0f, z);
    const float floor = s.restZoom / kAdaptiveZoomRange;
    return z >= floor ? z : floor;
}

MotionTransform inverseOf(const MotionTransform &t) {
    MotionTransform u;
    invertMotion(t, u);
    return u;
}

} // namespace

// Small deviations leave the stiffness factors at 1, and the follower of one
// component is then a linear recursion in its error e = S - A:
//   e[k] = b e[k-1] - c e[k-2] + (1 - D2) (2 A[k-1] - A[k-2] - A[k]),
//   b = 2 - K - D2 (2 - D1) + K D2, c = 1 - D2 (2 - D1).
// The rotation runs at twice the shifts' frequency and so is the first to
// lose stability: with w = 12.56 o / fps its constants are D2 = damping w,
// D1 = 2 D2 and K = kappa w^2 (kappa = 4 * 39.44 / 12.56^2, about 1). Both
// roots of z^2 - b z + c lie inside the unit circle when
//   K (1 - D2) > 0, that is damping w < 1,
//   g(w) = 4 (1 - damping w + damping^2 w^2) - kappa w^2 (1 - damping w) > 0,
//   |c| < 1, that is 0 < damping w < 1.
// A negative damping fails the last at every w; damping 0 keeps the roots on
// the circle (the undamped swing) while kappa w^2 < 4. Otherwise g is 4 at
// w = 0 and at w = 1 / damping with one minimum between, which falls below 0
// for small dampings: the bound is its first root, else 1 / damping. It is
// 0.306 of the frame rate at the default damping 0.9, least at damping 0
// (0.2757987 of it).
double inertialCutoffLimit(double fps, double damping) {
    if (!(damping >= 0.0) || !(fps > 0.0))
        return 0.0;
    const double kappa = 4.0 * 39.44 / (12.56 * 12.56), d = damping;
    double bound = 2.0 / std::sqrt(kappa);
    if (d > 0.0) {
        auto g = [&](double w) { return 4.0 * (1.0 - d * w + d * d * w * w) - kappa * w * w * (1.0 - d * w); };
        bound = 1.0 / d;
        // The positive root of g' = 3 kappa d w^2 + 2 p w - 4 d. For a small
        // damping p tends to -kappa and p + q to 6 d^2, which cancels to
        // nothing below about 1e-8: there the same root is taken as
        // (q - p) / (3 kappa d), elsewhere as the quotient the bound has
        // always been found from.
        const double p = 4.0 * d * d - kappa;
        const double q = std::sqrt(p * p + 12.0 * kappa * d * d);
        const double turn = p + q < -1e-3 * p ? (q - p) / (3.0 * kappa * d) : 4.0 * d / (p + q);
        if (turn < bound && g(turn) <= 0.0) {
            // g falls from 4 at 0 to turn. Halved until no double lies
            // between the ends, however far turn lies from the root.
            double lo = 0.0, hi = turn;
            for (;;) {
                const double mid = 0.5 * (lo + hi);
                if (!(mid > lo && mid < hi))
                    break;
                (g(mid) > 0.0 ? lo : hi) = mid;
            }
            bound = lo;
        }
    }
    return bound * fps / 12.56 * normCutoffDivisor(d);
}

void stabiliseSmoothingInit(StabiliseSmoothing &s, float fps, float cutoff, float damping, float tzoom,
                            int32_t addzoom, float initzoom, float dxmax, float dymax, float zoommax, float rotmax,
                            int32_t fitlast, int32_t width, int32_t height, float aspect, int32_t frameCount) {
    s.fps = fps;
    s.cutoff = cutoff;
    s.damping = damping;
    s.tzoom = tzoom;
    s.addzoom = addzoom;
    s.normCutoff = cutoff / normCutoffDivisor(damping);
    s.dxStiffness = limitStiffness(dxmax);
    s.dyStiffness = limitStiffness(dymax);
    s.rotStiffness = limitStiffness(rotmax);
    s.radius = boundedCount(fps / (cutoff * 4.0f), std::max(frameCount, 0));
    s.baseZoom = 1.0f / initzoom;
    s.restZoom = addzoom ? std::min(1.0f, s.baseZoom) : s.baseZoom;
    s.positionWindow.assign(size_t(s.radius) + 1, 0.0f);
    for (int32_t i = 0; i < s.radius; i++)
        s.positionWindow[size_t(i)] = std::cos(float(i) * 0.5f * kPi / float(s.radius));
    s.zoomWindowLength = std::min(boundedCount(fps * tzoom * 0.25f, std::max(frameCount, 0)), s.radius);
    s.zoomWindowPast.assign(size_t(s.radius) + 1, 0.0f);
    for (int32_t i = 0; i < s.zoomWindowLength; i++)
        s.zoomWindowPast[size_t(i)] = std::cos(float(i) * 0.5f * kPi / float(s.zoomWindowLength));
    s.zoomWindowFuture = s.zoomWindowPast;
    s.cx = float(width) * 0.5f;
    s.cy = float(height) * 0.5f;
    s.width = width;
    s.height = height;
    s.aspect = aspect;
    s.dxmax = dxmax;
    s.dymax = dymax;
    s.zoommax = zoommax;
    s.rotmax = rotmax;
    s.fitlast = fitlast;
    s.frameCount = frameCount;
}

bool limitCorrection(float &dx, float &dy, float &zoom, float &rot, float dxmax, float dymax, float zoommax,
                     float rotmax, float resetZoom) {
    bool reset = false;
    auto resetAll = [&] {
        dx = dy = rot = 0.0f;
        zoom = resetZoom;
        reset = true;
    };
    auto limitShift = [&](float &v, float limit) {
        if (!std::isfinite(v))
            return resetAll();
        if (std::fabs(v) > std::fabs(limit)) {
            if (limit < 0.0f)
                return resetAll();
            v = softLimit(v, limit);
        }
    };
    limitShift(dx, dxmax);
    limitShift(dy, dymax);
    if (!std::isfinite(zoom)) {
        resetAll();
    } else if (std::fabs(zoom - 1.0f) > std::fabs(zoommax) - 1.0f) {
        if (zoommax < 0.0f) {
            resetAll();
        } else {
            const float q = float(std::sqrt(double(std::fabs(zoom - 1.0f)) * double(std::fabs(zoommax - 1.0f))));
            zoom = zoom >= 1.0f ? 1.0f + q : 1.0f - q;
        }
    }
    limitShift(rot, rotmax);
    return reset;
}

GlobalMotion inertialCorrection(const StabiliseSmoothing &s, const MotionTransform &t, int32_t frame, bool &reset) {
    GlobalMotion c = transformToMotion(t, s.cx, s.cy, s.aspect, 1);
    const float m = s.restZoom;
    if (s.fitlast > 0 && int64_t(frame) + s.fitlast >= s.frameCount) {
        const float w = float(s.frameCount - frame - 1) / float(s.fitlast);
        c.dx *= w;
        c.dy *= w;
        c.rot *= w;
        c.zoom = m + w * (c.zoom - m);
    }
    reset = limitCorrection(c.dx, c.dy, c.zoom, c.rot, s.dxmax, s.dymax, s.zoommax, s.rotmax, m);
    return c;
}

GlobalMotion averageCorrection(const StabiliseSmoothing &s, const MotionTransform &t, bool &reset) {
    GlobalMotion c = transformToMotion(t, s.cx, s.cy, s.aspect, 1);
    // Where a pan starts or stops, the average of a long window lies far
    // ahead of or behind the frame, by more than the frame's size on a long
    // pan: the shift is held where the frame centre stays in the picture.
    c.dx = std::clamp(c.dx, -s.cx, s.cx);
    c.dy = std::clamp(c.dy, -s.cy / s.aspect, s.cy / s.aspect);
    // A correction that is not finite (a rotation measured at an aspect far
    // from this one) shows the frame as it is, as method 0's limits do.
    reset = !std::isfinite(c.dx) || !std::isfinite(c.dy) || !std::isfinite(c.zoom) || !std::isfinite(c.rot);
    if (reset)
        c = GlobalMotion{0.0f, 0.0f, s.restZoom, 0.0f};
    return c;
}

MotionTransform stabiliseZoomTransform(const StabiliseSmoothing &s, float z) {
    z = std::exp(std::log(z));
    if (std::fabs(z - 1.0f) < 1e-6f)
        z = 1.0f;
    return motionToTransform(GlobalMotion{0.0f, 0.0f, z, 0.0f}, 1.0f, s.cx, s.cy, s.aspect, 1);
}

float stabiliseEdgeZoom(const StabiliseSmoothing &s, const MotionTransform &w) {
    const float cx = s.cx, cy = s.cy, fw = float(s.width), fh = float(s.height);
    auto mapX = [&](float x, float y) { return w.dxc + w.dxx * x + w.dxy * y; };
    auto mapY = [&](float x, float y) { return w.dyc + w.dyx * x + w.dyy * y; };
    float z = s.baseZoom;
    z = std::min(z, mapX(0.0f, cy) / cx + 1.0f);
    z = std::min(z, 1.0f - (mapX(fw, cy) - fw) / cx);
    z = std::min(z, mapY(cx, 0.0f) / cy + 1.0f);
    z = std::min(z, 1.0f - (mapY(cx, fh) - fh) / cy);
    return z;
}

MotionTransform smoothMotionInertial(const StabiliseSmoothing &s, const MotionTransform *acc,
                                     MotionTransform *smoothed, float *edge, float *zoom, int32_t base, int32_t n,
                                     bool fromSceneStart) {
    const int32_t last = n - base; // index of frame n
    const float o = s.normCutoff;
    const float v = 39.44f / (s.fps * s.fps);
    const float h = 12.56f * s.damping / s.fps;
    const float a = s.aspect;
    const FollowerConstants shift{o * o * v, h * o, 0.5f * h * o};
    const FollowerConstants turn{4.0f * o * o * v, 2.0f * h * o, h * o};
    const float m = s.restZoom;
    const float fz = 1.0f / (s.cutoff * s.tzoom);
    const MotionTransform restZoom = stabiliseZoomTransform(s, m);

    // The correction frame k is rendered with: its smoothed position with its
    // zoom, then back (the inverse of its path).
    auto correction = [&](int32_t k, const MotionTransform &back) {
        const MotionTransform zoomed =
            composeTransforms(s.addzoom ? stabiliseZoomTransform(s, zoom[k]) : restZoom, smoothed[k]);
        return composeTransforms(zoomed, back);
    };
    // Whether that correction loses the picture once faded out and limited.
    // One the limits reset shows the frame as it is.
    auto losesPicture = [&](int32_t k, const MotionTransform &back) {
        bool reset = false;
        const GlobalMotion g = inertialCorrection(s, correction(k, back), base + k, reset);
        return !reset && !keepsPicture(s, g);
    };

    smoothed[0] = kIdentityTransform;
    edge[0] = zoom[0] = m;
    for (int32_t k = 1; k <= last; k++) {
        MotionTransform &out = smoothed[k];
        const MotionTransform back = inverseOf(acc[k]);
        if (k == 1) { // at rest on the path at the scene's start
            out = smoothed[0];
            edge[k] = zoom[k] = m;
        } else {
            const MotionTransform &s1 = smoothed[k - 1], &s2 = smoothed[k - 2];
            const MotionTransform &a0 = acc[k], &a1 = acc[k - 1], &a2 = acc[k - 2];
            out.dxx = out.dyy = (a0.dxx + s1.dxx) * 0.5f;
            out.dyc = followStep(s1.dyc, s2.dyc, a0.dyc, a1.dyc, a2.dyc, s.dyStiffness, o, shift);
            out.dxy = followStep(s1.dxy, s2.dxy, a0.dxy, a1.dxy, a2.dxy, s.rotStiffness, o, turn);
            out.dxc = followStep(s1.dxc, s2.dxc, a0.dxc, a1.dxc, a2.dxc, s.dxStiffness, o, shift);
            out.dyx = -(out.dxy * a) * a;
            if (s.addzoom) {
                // The zoom follows the edge zoom of each frame's correction.
                edge[k] = stabiliseEdgeZoom(s, composeTransforms(out, back));
                const float z1 = zoom[k - 1], z2 = zoom[k - 2];
                const float e0 = edge[k], e1 = edge[k - 1], e2 = edge[k - 2];
                auto follow = [&](float f) {
                    const float p = 2.0f * z1 - z2;
                    const float f1 = (z1 - z2) - (e1 - e2);
                    const float spring = o * o * v * f * f * (z1 - e1);
                    const float y = p - o * f * h * f1 - spring;
                    const float f2 = (y - z2) - (e0 - e2);
                    return p - 0.5f * o * f * h * f2 - spring;
                };
                float y = follow(fz);
                if (y > z1) // a slower release when the zoom would grow
                    y = follow(0.7f * fz);
                zoom[k] = boundAdaptiveZoom(s, y);
            }
        }
        // Where the correction would lose the picture, the follower starts
        // again on the path: this frame gets no correction, and with the
        // frame before put on the path too it carries on at the path's own
        // speed (from rest, a fast pan would drive it off again within a few
        // frames). The zoom starts again from restZoom. Only the frames
        // a run from a scene start passes are rendered from it (the others
        // have runs of their own), so a run that starts at the look-back
        // limit checks frame n alone.
        if ((fromSceneStart || k == last) && losesPicture(k, back)) {
            out = acc[k];
            smoothed[k - 1] = acc[k - 1];
            edge[k] = zoom[k] = edge[k - 1] = zoom[k - 1] = m;
        }
    }
    return correction(last, inverseOf(acc[last]));
}

MotionTransform smoothMotionAverage(const StabiliseSmoothing &s, const MotionTransform *acc, float *edge, int32_t r) {
    const int32_t c = r; // index of frame n
    const float a = s.aspect;
    auto q = [&](int32_t k) { return s.positionWindow[size_t(std::abs(k - c))]; };

    float wsum = 0.0f, dxc = 0.0f, dyc = 0.0f, dxy = 0.0f;
    for (int32_t k = 0; k <= 2 * r; k++) {
        const float w = q(k);
        wsum += w;
        dxc += w * acc[k].dxc;
        dyc += w * acc[k].dyc;
        dxy += w * acc[k].dxy;
    }
    float zsum = 0.0f, dxx = 0.0f;
    for (int32_t k = std::max(c - 1, 0); k <= std::min(c + 1, 2 * r); k++) {
        zsum += q(k);
        dxx += q(k) * acc[k].dxx;
    }
    MotionTransform average = kIdentityTransform;
    const bool weighted = wsum != 0.0f && zsum != 0.0f;
    if (weighted) {
        average.dxc = dxc / wsum;
        average.dyc = dyc / wsum;
        average.dxy = dxy / wsum;
        average.dyx = -(average.dxy * a) * a;
        average.dxx = average.dyy = dxx / zsum;
    }

    float z = s.restZoom;
    if (s.addzoom && weighted) {
        const int32_t L = s.zoomWindowLength;
        const int32_t k0 = std::max(c - L, 0), k1 = std::min(c + L, 2 * r);
        edge[k0] = s.baseZoom;
        // A frame of the window other than k0 takes the edge zoom of the
        // correction it would get if the average were its own smoothed
        // position.
        for (int32_t k = k0 + 1; k <= k1; k++)
            edge[k] = stabiliseEdgeZoom(s, composeTransforms(average, inverseOf(acc[k])));
        float num = 0.0f, den = 0.0f;
        for (int32_t k = k0; k < c; k++) {
            num += s.zoomWindowPast[size_t(c - k)] * edge[k];
            den += s.zoomWindowPast[size_t(c - k)];
        }
        for (int32_t k = c; k <= k1; k++) {
            num += s.zoomWindowFuture[size_t(k - c)] * edge[k];
            den += s.zoomWindowFuture[size_t(k - c)];
        }
        // Frames of the window whose path lies a frame's width or more from
        // the average need a zoom of 0 or less; their share can pull the mean
        // there.
        if (den != 0.0f)
            z = boundAdaptiveZoom(s, num / den);
    }
    average = composeTransforms(stabiliseZoomTransform(s, z), average);
    return composeTransforms(average, inverseOf(acc[c]));
}

} // namespace qn
