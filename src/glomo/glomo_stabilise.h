// GlomoStabilise: the camera path of each scene from the motion of a data
// clip, smoothed over time, the correction limited and warped into the clip,
// with uncovered areas filled from neighbouring frames.
#pragma once

#include "vsapi3.h"

namespace qn {

extern const char *const kGlomoStabiliseArgs;

void VS_CC glomoStabiliseCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
