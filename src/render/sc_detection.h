// SCDetection: the clip passed through with a scene-change flag on every
// frame, 1 when the matching vectors frame is unusable: "_SceneChangePrev"
// for forward vectors, "_SceneChangeNext" for backward ones.
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kScDetectionArgs = "clip:clip;vectors:clip;thscd1:int:opt;thscd2:int:opt;";

void VS_CC scDetectionCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
