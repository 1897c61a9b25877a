// GlomoStabilise: the camera path of each scene from the motion of a data
// clip, smoothed over time, the correction limited and warped into the clip,
// with uncovered areas filled from neighbouring frames.
#pragma once

#include "vsapi3.h"

namespace qn {

extern const char *const kGlomoStabiliseArgs;

void VS_CC glomoStabiliseCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// The correction's limits: a value beyond |limit| is pulled back to
// sqrt(|value| * limit) (a negative limit resets instead); for the zoom the
// same on zoom - 1 against zoommax - 1. A value that is not finite resets. A
// reset gives dx, dy, rot 0 and zoom baseZoom. Returns true when a reset
// happened.
bool limitCorrection(float &dx, float &dy, float &zoom, float &rot, float dxmax, float dymax, float zoommax,
                     float rotmax, float baseZoom);

} // namespace qn
