// GlomoAnalyse: fits a global shift, zoom and rotation to the finest-level
// block vectors of each frame and stores it on a copy of the clip's frame as
// "Glomo_dx", "Glomo_dy", "Glomo_zoom" and "Glomo_rot".
#pragma once

#include <cstdint>

#include "glomo/glomo_motion.h"
#include "vsapi3.h"

namespace qn {

extern const char *const kGlomoAnalyseArgs;

void VS_CC glomoAnalyseCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// One gradient step of the fit on blocksX x blocksY blocks: moves the
// transform in place and writes the weighted residual error.
void fitGlobalMotion(MotionTransform &t, const float *vx, const float *vy, const int32_t *xc, const int32_t *yc,
                     const float *weight, int32_t blocksX, int32_t blocksY, float step, bool fitZoom, bool fitRot,
                     float *error, float aspect) noexcept;

// Every block's new weight: 0 in the border, for a cost above thscd1, for a
// vector far from its neighbours' mean or far from the fit; else its base
// weight (times zerow for a zero vector).
void blockFitWeights(const MotionTransform &t, const float *vx, const float *vy, const int64_t *sad,
                     const int32_t *xc, const int32_t *yc, float *weight, int32_t blocksX, int32_t blocksY,
                     float wrong, float errorLimit, int64_t thscd1, float zerow, const float *base,
                     int32_t border) noexcept;

} // namespace qn
