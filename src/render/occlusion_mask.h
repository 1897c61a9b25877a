// Occlusion mask: one byte per level-0 block, marking where a block moves
// further towards its right (or lower) neighbour than that neighbour moves
// away, so that picture content is covered between them.
#pragma once

#include <cstdint>

#include "analysis/vector_field.h"

namespace qn {

// Writes blocksY rows of maskPitch bytes (the first blocksX of each used).
// isb chooses the form of the runs (1: ending at the neighbour, 0: starting
// at the block); time256 is the time of interest in 1/256 of the distance to
// the reference; stepX and stepY are the level-0 block steps. The vector
// arithmetic is 64-bit, so any vectors a blob carries are safe.
void buildOcclusionMask(const VectorFieldPyramid &pyramid, int32_t isb, int32_t blocksX, int32_t blocksY, double ml,
                        double gamma, int32_t pel, uint8_t *mask, int32_t maskPitch, int32_t time256, int32_t stepX,
                        int32_t stepY);

// A mask value: truncated toward zero and limited to 0 .. 255 (NaN gives 0).
uint8_t maskByte(double v) noexcept;

} // namespace qn
