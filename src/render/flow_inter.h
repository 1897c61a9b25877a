// FlowInter: the picture at a fixed time between frame n and frame n + delta,
// rendered with per-sample motion from the backward vectors of frame n and
// the forward vectors of frame n + delta.
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kFlowInterArgs = "clip:clip;super:clip;mvbw:clip;mvfw:clip;time:float:opt;ml:float:opt;"
                                              "blend:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";

void VS_CC flowInterCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
