// Overlap-add: a block's samples, weighed by its blending window, added into
// a plane-sized accumulator; and the conversion of the accumulator back to
// samples once every block is in.
//
// Accumulator entries are uint16 for 8-bit clips and uint32 for 9 to 16 bits,
// at scale 32 (a sample s under total weight 2048 sums to 32 x s).
#pragma once

#include "plugin/kernel_map.h"

#include <cstdint>

namespace qn {

// (accumulator entry at the block's top-left, its pitch in bytes, source block,
// its pitch in bytes, window, window pitch in int16 entries). Entry += (s x w) >> 6.
using OverlapAddKernel = void (*)(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch,
                                  const int16_t *window, intptr_t windowPitch);

// (destination, its pitch in bytes, accumulator, its pitch in bytes, width,
// height, bits per sample): sample = min((v + 16) >> 5, largest sample).
using AccumulatorToPixelsKernel = void (*)(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch,
                                           int32_t width, int32_t height, int32_t bitsPerSample);

// Variant 0 (27 sizes x 8 and 16 bits) and variant 1 (128-bit vectors, 8 bits).
extern const KernelMap<OverlapAddKernel> g_overlapAddKernelMap;
// Variant 2 (256-bit vectors, 8 bits).
extern const KernelMap<OverlapAddKernel> g_overlapAddKernelMapAvx2;

// Portable kernel, or with opt the fastest form this processor and the maps
// admit (reads g_cpuFeatures). Null for a block size without a kernel.
OverlapAddKernel selectOverlapAddKernel(uint32_t blockWidth, uint32_t blockHeight, uint32_t bitsPerSample,
                                        uint32_t opt) noexcept;

void accumulatorToPixels8(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                          int32_t height, int32_t bitsPerSample) noexcept;
void accumulatorToPixels16(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                           int32_t height, int32_t bitsPerSample) noexcept;

// accumulatorToPixels8 for 8-bit clips, accumulatorToPixels16 otherwise.
AccumulatorToPixelsKernel selectAccumulatorToPixelsKernel(int bitsPerSample) noexcept;
// The same, or with opt the fastest vector form this processor has (reads
// g_cpuFeatures); every form gives the same samples.
AccumulatorToPixelsKernel selectAccumulatorToPixelsKernel(int bitsPerSample, uint32_t opt) noexcept;

// Vector forms of the conversion: 8-bit with 128- and 256-bit vectors, 9 to
// 16 bits with 256-bit vectors. The row tails take the portable path.
void accumulatorToPixels8Sse2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                              int32_t height, int32_t bitsPerSample) noexcept;
void accumulatorToPixels8Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                              int32_t height, int32_t bitsPerSample) noexcept;
void accumulatorToPixels16Avx2(uint8_t *dst, int32_t dstPitch, const uint8_t *acc, int32_t accPitch, int32_t width,
                               int32_t height, int32_t bitsPerSample) noexcept;

// The vector forms, one instance per block size (defined in their own files).
template <int W, int H>
void overlapAdd8Sse2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                     intptr_t windowPitch) noexcept;
template <int W, int H>
void overlapAdd8Avx2(uint8_t *acc, intptr_t accPitch, const uint8_t *src, intptr_t srcPitch, const int16_t *window,
                     intptr_t windowPitch) noexcept;

} // namespace qn
