// Mask: a picture of one property of the finest-level block vectors of each
// vectors frame (length, SAD, occlusion, either component, or both as
// colour), one byte per block stretched bilinearly to the frame.
#pragma once

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kMaskArgs = "clip:clip;vectors:clip;ml:float:opt;gamma:float:opt;kind:int:opt;"
                                         "time:float:opt;ysc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";

void VS_CC maskCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
