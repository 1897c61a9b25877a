// FlowBlur: motion blur along the vectors. Every sample of frame n becomes
// the mean of itself and of samples of frame n taken along its forward and
// backward motion, over a share of their length.
#pragma once

#include <cstdint>

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kFlowBlurArgs = "clip:clip;super:clip;mvbw:clip;mvfw:clip;blur:float:opt;"
                                             "prec:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";

void VS_CC flowBlurCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// Blurs one plane: pitches of dst and src in bytes, the four vector planes
// sharing vectorPitch in int16 entries; src at the finest frame's sample of
// the plane's top-left sample; 8-bit samples when bitsPerSample is 8, else
// 16-bit. blur256 is the share of each vector (256: all of it); prec the
// spacing of the samples in 1/pel units.
void flowBlurPlane(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *vxBackward,
                   const int16_t *vxForward, const int16_t *vyBackward, const int16_t *vyForward,
                   intptr_t vectorPitch, int32_t width, int32_t height, int32_t blur256, int32_t prec, int32_t pel,
                   int32_t bitsPerSample) noexcept;

} // namespace qn
