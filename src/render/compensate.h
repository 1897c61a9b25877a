// Compensate: each frame rebuilt from the blocks of the frame its vectors
// were searched against, every block moved along its vector scaled by a time
// fraction; poorly matched blocks and frames with unusable vectors come from
// the current frame (or the reference, as scbehavior says).
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kCompensateArgs =
    "clip:clip;super:clip;vectors:clip;scbehavior:int:opt;thsad:int:opt;fields:int:opt;time:float:opt;"
    "thscd1:int:opt;thscd2:int:opt;opt:int:opt;tff:int:opt;";

void VS_CC compensateCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
