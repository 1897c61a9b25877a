// Level reduction: each coarser level of a super frame is a low-pass,
// half-size copy of the level above, padded afterwards.
#pragma once

#include "super/super_frame.h"

#include <cstdint>

namespace qn {

// Reduces the 2W x 2H source block at src into the W x H block at dst. For
// rfilter 1 to 4 the destination rows first receive the 2W vertical-pass
// values, which the horizontal pass then rewrites in place (columns W .. 2W-1
// keep them). opt only allows the vector paths; results never depend on it.
using ReducePlaneKernel = void (*)(uint8_t *dst, const uint8_t *src, int dstPitch, int srcPitch, int width,
                                   int height, int opt);

// The kernel for rfilter (0..4) and bytes per sample (1, or anything else for 16-bit).
ReducePlaneKernel reducePlaneKernel(int rfilter, int bytesPerSample) noexcept;

void reduceFrame(SuperFrame *source, SuperFrame *destination, int planeMask, int rfilter);
void reduceAllLevels(SuperFramePyramid *pyramid, int planeMask, int rfilter);

namespace detail {
// Vector paths of the 8-bit members for rfilter 2..4 (SSE2). Each computes a
// leading run of the inner values and returns how many it did; the caller
// finishes the row with the plain loop.
// Vertical: inner row y (1 <= y <= H-2) into t[0 .. count-1] from source rows.
int reduceVerticalRowSse2(int rfilter, uint8_t *t, const uint8_t *src, int srcPitch, int y, int count) noexcept;
// Horizontal: inner outputs x = 1 .. (returns the first x it did not do),
// limit is the first x it must not do (W - 1 for rfilter 2..4).
int reduceHorizontalRowSse2(int rfilter, uint8_t *row, int width) noexcept;
} // namespace detail

} // namespace qn
