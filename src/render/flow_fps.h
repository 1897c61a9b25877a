// FlowFPS: frame-rate conversion with per-sample motion. Output frames at
// exact source times are the source frames themselves; the others are
// rendered between their two source frames like FlowInter frames. The
// per-sample fields of each vectors frame are made once, by two internal
// "FlowFPSHelper" filters (backward and forward) behind std.Cache.
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kFlowFpsArgs = "clip:clip;super:clip;mvbw:clip;mvfw:clip;num:int:opt;den:int:opt;"
                                            "mask:int:opt;ml:float:opt;blend:int:opt;thscd1:int:opt;thscd2:int:opt;"
                                            "opt:int:opt;";

void VS_CC flowFpsCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
