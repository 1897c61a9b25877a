// The two ways GlomoStabilise smooths a camera path into the correction of
// the current frame: a damped second-order follower run forward from the
// scene base (inertial), and a cosine-weighted average centred on the frame.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "glomo/glomo_motion.h"

namespace qn {

// What the smoothing reads of the filter's settings, derived once at
// creation (stabiliseSmoothingInit).
struct StabiliseSmoothing {
    float fps = 25.0f;
    float cutoff = 1.0f;
    float damping = 0.9f;
    float normCutoff = 0.0f;
    float dxStiffness = 0.0f, dyStiffness = 0.0f, rotStiffness = 0.0f;
    float tzoom = 3.0f;
    int32_t addzoom = 0;
    float baseZoom = 1.0f; // 1 / initzoom
    // The zoom of a frame shown without correction (a scene's start, a
    // restart, a reset): baseZoom, and with addzoom at most 1, the widest
    // the adaptive zoom takes.
    float restZoom = 1.0f;
    int32_t radius = 0;
    std::vector<float> positionWindow; // radius + 1 weights
    int32_t zoomWindowLength = 0;
    std::vector<float> zoomWindowPast, zoomWindowFuture; // radius + 1 weights each
    float cx = 0.0f, cy = 0.0f;
    int32_t width = 0, height = 0;
    float aspect = 1.0f; // pixaspect / fieldsFactor
    // Method 0's correction limits, the fade-out over the last fitlast frames
    // and the clip's frame count.
    float dxmax = 60.0f, dymax = 30.0f, zoommax = 1.05f, rotmax = 1.0f;
    int32_t fitlast = 0;
    int32_t frameCount = 0;
};

// Fills the derived values. radius and zoomWindowLength stay within 0 to
// frameCount whatever cutoff, fps and tzoom hold (NaN included).
void stabiliseSmoothingInit(StabiliseSmoothing &s, float fps, float cutoff, float damping, float tzoom,
                            int32_t addzoom, float initzoom, float dxmax, float dymax, float zoommax, float rotmax,
                            int32_t fitlast, int32_t width, int32_t height, float aspect, int32_t frameCount);

// The divisor of normCutoff: sqrt(J + sqrt(J^2 + 3)) with J = 1 + 6 damping^2,
// kept in single precision (infinite for a damping whose J^2 overflows there);
// the cutoff bound takes it in double.
template <class T>
T normCutoffDivisor(T damping) {
    const T j = T(1) + T(6) * damping * damping;
    return std::sqrt(j + std::sqrt(j * j + T(3)));
}

// The stiffness of a correction limit: 5 / |limit|, none for a limit of 0.
inline float limitStiffness(float limit) { return limit == 0.0f ? 0.0f : 5.0f / std::fabs(limit); }

// Method 0's follower settles only for a cutoff, in Hz, below this bound for
// a clip of fps frames per second and the damping given; 0 when no cutoff
// does (a negative damping).
double inertialCutoffLimit(double fps, double damping);

// A zoom by z about the frame centre.
MotionTransform stabiliseZoomTransform(const StabiliseSmoothing &s, float z);

// The largest zoom (at most baseZoom) that keeps the midpoints of the four
// output edges inside the source under w (output positions to source).
float stabiliseEdgeZoom(const StabiliseSmoothing &s, const MotionTransform &w);

// The correction's limits: a value beyond |limit| is pulled back to
// sqrt(|value| * limit) (a negative limit resets instead); for the zoom the
// same on zoom - 1 against zoommax - 1. A value that is not finite resets. A
// reset gives dx, dy, rot 0 and zoom resetZoom. Returns true when a reset
// happened.
bool limitCorrection(float &dx, float &dy, float &zoom, float &rot, float dxmax, float dymax, float zoommax,
                     float rotmax, float resetZoom);

// The correction method 0 renders frame `frame` with, from the smoothed
// position composed with the inverse of the path: faded out over the clip's
// last fitlast frames towards restZoom, then limited (reset tells whether a
// limit reset it, to restZoom).
GlobalMotion inertialCorrection(const StabiliseSmoothing &s, const MotionTransform &c, int32_t frame, bool &reset);

// The correction method 1 renders a frame with, from smoothMotionAverage's:
// its shift held where the frame centre stays in the picture; one that is
// not finite is reset (reset true) to no correction at restZoom.
GlobalMotion averageCorrection(const StabiliseSmoothing &s, const MotionTransform &c, bool &reset);

// Method 0 over the run base..n, with arrays indexed from the base (entry 0
// is frame base): acc is the camera path (acc[0] the identity); smoothed,
// edge and zoom are n - base + 1 entries of scratch the method fills. n must
// be at least base + 1. The adaptive zoom starts from restZoom and lies
// between restZoom / 16 and 1. Where the correction a frame is rendered with
// (after the fade-out and the limits) would take the frame centre out of the
// picture or zoom out past twice the base zoom, the follower starts again
// there on the path, moving with it; fromSceneStart tells whether base starts
// a scene (else the run was cut short by the look-back limit, and only frame
// n is checked). Returns the correction of frame n.
MotionTransform smoothMotionInertial(const StabiliseSmoothing &s, const MotionTransform *acc,
                                     MotionTransform *smoothed, float *edge, float *zoom, int32_t base, int32_t n,
                                     bool fromSceneStart = true);

// Method 1 over the window n - r .. n + r (r at most radius), arrays indexed
// from n - r: acc the camera path, edge 2r + 1 entries of scratch. A window
// whose weights add up to 0 gives the identity average (and a zoom weight
// sum of 0 the zoom restZoom); the adaptive zoom lies between restZoom / 16
// and 1. Returns the correction of frame n.
MotionTransform smoothMotionAverage(const StabiliseSmoothing &s, const MotionTransform *acc, float *edge, int32_t r);

} // namespace qn
