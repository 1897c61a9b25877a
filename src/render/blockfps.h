// BlockFPS: frame-rate conversion by blocks. Each output frame between two
// source frames is built block by block from both frames moved along a
// backward and a forward vectors clip, combined in one of nine modes (see
// render/blockfps_result.h), with occlusion or block-cost masks in modes 3 to
// 8. Unusable vectors give a time blend of the two frames, or the earlier one.
// The filter comes wrapped in std.AssumeFPS (the new rate) and std.Cache.
#pragma once

#include "vsapi3.h"

namespace qn {

extern const char *const kBlockFpsArgs;

void VS_CC blockFpsCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

} // namespace qn
