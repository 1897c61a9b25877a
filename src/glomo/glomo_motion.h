// What the global-motion filters share: the similarity transform, the four
// motion values stored on frames, the conversions between the two, the rule
// for data frames that carry no usable motion, the per-frame sign generator
// and the printing of an information property through the host's text plugin.
#pragma once

#include "vsapi3.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "plugin/filter_common.h"

namespace qn {

// x' = dxc + dxx*x + dxy*y, y' = dyc + dyx*x + dyy*y, positions counted from
// the frame's top-left sample. Within the family dyy == dxx and
// dyx == -aspect^2 * dxy.
struct MotionTransform {
    float dxc, dxx, dxy, dyc, dyx, dyy;
};
inline constexpr MotionTransform kIdentityTransform{0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// The values of "Glomo_dx", "Glomo_dy", "Glomo_zoom", "Glomo_rot": the shift
// of the frame centre (dy in samples divided by the aspect), the scale factor
// and the angle in degrees.
struct GlobalMotion {
    float dx, dy, zoom, rot;
};
inline constexpr GlobalMotion kNullMotion{0.0f, 0.0f, 1.0f, 0.0f};

inline constexpr const char *kGlomoDxKey = "Glomo_dx";
inline constexpr const char *kGlomoDyKey = "Glomo_dy";
inline constexpr const char *kGlomoZoomKey = "Glomo_zoom";
inline constexpr const char *kGlomoRotKey = "Glomo_rot";

// Pixel aspect as the transforms use it: halved for separated fields.
inline float effectiveAspect(float pixaspect, bool fields) noexcept { return fields ? pixaspect / 2.0f : pixaspect; }

// The inverse of a similarity transform (dyy is not read: dxx stands for both
// diagonal coefficients).
void invertMotion(const MotionTransform &t, MotionTransform &inverse) noexcept;

// Form 1: the centre's image under t minus the centre. Form 2: the centre
// minus its image under the inverse of t. cx, cy: luma width and height / 2.
GlobalMotion transformToMotion(const MotionTransform &t, float cx, float cy, float aspect, int form) noexcept;

// One step of motion scaled by fraction f. Form 1 rotates and zooms about the
// centre, then shifts; form 2 shifts first. With f = -1, form 2 undoes form 1
// with f = 1.
MotionTransform motionToTransform(const GlobalMotion &motion, float f, float cx, float cy, float aspect,
                                  int form) noexcept;

// Whether a zoom by z about the centre (cx, cy) under aspect a, in the form
// given, and the motion read back from it stay finite: both forms hold
// z * cy / a, which overflows single precision for a tiny aspect, and form 2
// also a * z, which overflows for a huge one.
bool centredZoomFinite(float z, float cx, float cy, float aspect, int form) noexcept;

// Whether the aspect's square is neither 0 nor infinite: the fit and the
// inverse of a transform with rotation (invertMotion) take it, and it
// underflows below about 2.65e-23 and overflows past about 1.84e19.
inline bool aspectSquareInRange(float aspect) noexcept {
    const float square = aspect * aspect;
    return square > 0.0f && std::isfinite(square);
}

// The zoom of a step that an aspect must leave room for: GlomoEstimate's
// zoom lies within 1 of 1 (its two windows lie half the width apart), and a
// fraction of a step zooms less.
inline constexpr float kStepZoomRoom = 2.0f;

// after applied to the result of before.
MotionTransform composeTransforms(const MotionTransform &after, const MotionTransform &before) noexcept;

// A data frame counts as carrying no motion when its dx is exactly 0 (what
// the estimators store for a frame they could not measure), when any value is
// not finite, or when its zoom is not above 0 (no scale factor at all).
bool hasNoMotion(const GlobalMotion &motion) noexcept;

// Reads the four float properties. False when any is missing or not a float.
bool readGlobalMotion(const VSMap *props, const VSAPI *vsapi, GlobalMotion &motion) noexcept;
// Writes the four float properties, replacing, in the order dx, dy, zoom, rot.
void writeGlobalMotion(VSMap *props, const VSAPI *vsapi, const GlobalMotion &motion) noexcept;

// The pseudo-random sign of a near-zero shift. Each output frame starts its
// own state from 1 + n, so a frame's result does not depend on the thread
// that computes it or on what that thread computed before.
class FrameSignGenerator {
public:
    explicit FrameSignGenerator(int frame) noexcept : state_(1u + uint32_t(frame)) {}
    // 0..32767.
    int draw() noexcept {
        state_ = state_ * 214013u + 2531011u;
        return int((state_ >> 16) & 32767u);
    }
    // A |dx| below 0.01 becomes +0.011 or -0.011; other values stay.
    void applyToShift(float &dx) noexcept {
        if (dx < 0.01f && dx > -0.01f)
            dx = draw() > 16383 ? 0.011f : -0.011f;
    }

private:
    uint32_t state_;
};

// Replaces out's "clip" with the host text plugin's FrameProps of it, printing
// the data property propertyName. Returns 1, or 0 with out's error set to the
// text plugin's error.
int showInfoProperty(const char *propertyName, VSMap *out, VSCore *core, const VSAPI *vsapi) noexcept;
// showInfoProperty, with a failure reported as "<filterName>: failed to
// invoke text.FrameProps: <the text plugin's error>".
void showInfoOrFail(const char *filterName, const char *propertyName, VSMap *out, VSCore *core,
                    const VSAPI *vsapi) noexcept;

// createOwnedFilter for a record that begins with a FilterHeadVi and frees
// what it holds in its destructor; once the host accepts the filter, info
// replaces the output with the text plugin's view of infoKey.
template <typename Record>
void createGlomoFilter(const VSMap *in, VSMap *out, const char *name, VSFilterGetFrame getFrame,
                       std::unique_ptr<Record> &record, bool info, const char *infoKey, VSCore *core,
                       const VSAPI *vsapi) {
    createOwnedFilter(in, out, name, filterInitVi, getFrame, filterDeleteRecord<Record>, record, core, vsapi);
    if (info && !vsapi->getError(out))
        showInfoOrFail(name, infoKey, out, core, vsapi);
}

} // namespace qn
