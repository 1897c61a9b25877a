// Block copies: one kernel per (bytes per row, rows), found by block size and
// sample width. A 16-bit block and an 8-bit block twice as wide share a kernel.
#pragma once

#include "plugin/kernel_map.h"

#include <cstdint>

namespace qn {

// Copies the block row by row; writes nothing between destination rows.
// No alignment needed; source and destination must not overlap.
using CopyKernel = void (*)(uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch);

// Keyed with copyKernelKey(width, height, bits): 27 block sizes x 8 and 16 bits.
extern const KernelMap<CopyKernel> g_copyKernelMap;

// The copy kernel of a block size in samples and bits 8 or 16; null for a size
// the map lacks (the caller reports it).
CopyKernel selectCopyKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample) noexcept;

} // namespace qn
