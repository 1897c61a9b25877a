// GlomoCompensate: warps frame n - k of a clip onto frame n by the global
// motion that a data clip's frames carry between the two.
#pragma once

#include "vsapi3.h"

namespace qn {

extern const char *const kGlomoCompensateArgs;

void VS_CC glomoCompensateCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
