// Per-sample motion compensation of one plane along its vector planes: pull
// fetches every output sample from its displaced position in the finest
// frame; push writes every full sample of the finest frame to its displaced
// output position (the last writer in raster order stays).
#pragma once

#include <cstdint>

namespace qn {

// (dst, dstPitch, src, srcPitch, vx, vxPitch, vy, vyPitch, width, height,
// time256, pel): pitches of dst and src in bytes, of the vector planes in
// int16 entries; src at the finest frame's sample of the plane's top-left
// sample. The vectors must point inside the finest picture (the resizer's
// clamp); the kernels do not check. Push leaves the samples no source reaches
// as they were: the output must be filled beforehand.
using FlowKernel = void (*)(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vx,
                            intptr_t vxPitch, const int16_t *vy, intptr_t vyPitch, int32_t width, int32_t height,
                            int32_t time256, int32_t pel);

// The kernel for a sample width (1 or 2 bytes) and mode (0 pull, 1 push).
FlowKernel selectFlowKernel(int bytesPerSample, int mode) noexcept;

} // namespace qn
