// Flow: the reference frame's samples moved along a per-sample motion field,
// wholly or in part, into register with the current frame; pull (every
// output sample fetched from its displaced position) or push (every sample
// written to its displaced position).
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kFlowArgs = "clip:clip;super:clip;vectors:clip;time:float:opt;mode:int:opt;"
                                         "fields:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;tff:int:opt;";

void VS_CC flowCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
