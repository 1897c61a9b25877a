// Degrain1, Degrain2, Degrain3: motion-compensated temporal denoising with
// one, two or three reference frames on each side.
#pragma once

#include "vsapi3.h"

namespace qn {

// Argument strings as registered.
extern const char *const kDegrain1Args;
extern const char *const kDegrain2Args;
extern const char *const kDegrain3Args;

void VS_CC degrain1Create(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);
void VS_CC degrain2Create(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);
void VS_CC degrain3Create(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
