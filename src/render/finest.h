// Finest: the finest level of a super clip with its pel x pel sub-sample
// phases interleaved into one padded frame of pel times its width and height,
// so that a position in 1/pel samples addresses the output directly. The flow
// filters call it through the host by the plugin's identifier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vsapi3.h"

namespace qn {

inline constexpr const char *kFinestArgs = "super:clip;opt:int:opt;";

void VS_CC finestCreate(const VSMap *in, VSMap *out, void *userData, VSCore *core, const VSAPI *vsapi);

// Writes sample (x, y) of phase dy * pel + dx to row pel * y + dy, column
// pel * x + dx of dst, for x < width and y < height. Samples of 1 or 2 bytes;
// pel 1, 2 or 4 (any other pel writes nothing).
void interleavePhases(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *const *phases, ptrdiff_t phasePitch,
                      int width, int height, int pel, int bytesPerSample) noexcept;

} // namespace qn
