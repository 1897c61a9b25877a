// Separable bilinear resizer with 14-bit fixed-point weights (16384 = 1.0):
// stretches a small grid (one entry per block) to a whole plane, either of
// bytes (masks) or of int16 vector components, which it also clamps so that
// every vector, added to its own sample's position, points inside the frame.
//
// Built once per filter instance (create) and only read afterwards, so frame
// callbacks on several threads share it without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn {

inline constexpr int32_t kResizeWeightOne = 16384;
inline constexpr int32_t kResizeWeightShift = 14;
// Largest grid, plane and limit size a resizer takes: keeps every clamp
// bound (pel x limit) and every table entry inside 32 bits.
inline constexpr int32_t kResizerMaxSize = 1 << 26;

struct BilinearResizer;

// (resizer, destination, its pitch in bytes, source grid, its pitch in bytes)
using ResizePlaneKernel = void (*)(const BilinearResizer *r, uint8_t *dst, intptr_t dstPitch, const uint8_t *src,
                                   intptr_t srcPitch);
// (resizer, destination, its pitch in int16 entries, source grid, its pitch in
// int16 entries, horizontal: 1 for x components, 0 for y components)
using ResizeVectorPlaneKernel = void (*)(const BilinearResizer *r, int16_t *dst, intptr_t dstPitch, const int16_t *src,
                                         intptr_t srcPitch, int horizontal);

struct BilinearResizer {
    int32_t dstWidth = 0, dstHeight = 0;
    int32_t srcWidth = 0, srcHeight = 0;
    int32_t limitWidth = 0, limitHeight = 0; // the frame the vector clamp refers to
    int32_t pel = 1;
    // Per output row: the upper source row and the weight of the row below.
    std::vector<int32_t> rowIndex, rowWeight;
    // Per output column: the left source column and the weight of the column
    // to its right; with packedWeights each entry is w << 16 | (16384 - w).
    std::vector<int32_t> columnIndex, columnWeight;
    bool packedWeights = false;
    ResizePlaneKernel resizePlane = nullptr;
    ResizeVectorPlaneKernel resizeVectorPlane = nullptr;
};

enum class ResizerForm { Portable, Avx2 };

// Tables and kernels: the AVX2 kernels (with packed column weights) when opt
// is set and g_cpuFeatures holds CPU_FEATURE_AVX2, the portable ones
// otherwise. Returns false, leaving the resizer empty, for a size below 1 or
// above kResizerMaxSize or a pel other than 1, 2 and 4.
bool bilinearResizerInit(BilinearResizer *r, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth, int32_t srcHeight,
                         int32_t limitWidth, int32_t limitHeight, int32_t pel, int32_t opt);
// The same with the kernel form given (the kernel checks build both forms).
bool bilinearResizerInitForm(BilinearResizer *r, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                             int32_t srcHeight, int32_t limitWidth, int32_t limitHeight, int32_t pel, ResizerForm form);
// Frees the tables and zeroes every field.
void bilinearResizerDeinit(BilinearResizer *r);

// Fills dstCount (index, weight) pairs mapping dstCount outputs onto srcCount
// sources. A single source gives index 0 and weight 0 everywhere, so no
// kernel reads past a one-entry grid.
void computeResizeCoefficients(int32_t *index, int32_t *weight, int32_t dstCount, int32_t srcCount);

// The packed form of a column weight, and the weight of the right-hand sample
// read back from either form.
constexpr int32_t packResizeWeight(int32_t w) noexcept {
    return int32_t(uint32_t(w) << 16 | uint32_t(kResizeWeightOne - w));
}
inline int32_t columnWeightOf(const BilinearResizer *r, int32_t j) noexcept {
    const int32_t w = r->columnWeight[size_t(j)];
    return r->packedWeights ? int32_t(uint32_t(w) >> 16) : w;
}

// Portable kernels (plain column weights).
void resizePlane8(const BilinearResizer *r, uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch);
void resizeVectorPlane16(const BilinearResizer *r, int16_t *dst, intptr_t dstPitch, const int16_t *src,
                         intptr_t srcPitch, int horizontal);
// AVX2 kernels (packed column weights); the same output for every input.
void resizePlane8Avx2(const BilinearResizer *r, uint8_t *dst, intptr_t dstPitch, const uint8_t *src,
                      intptr_t srcPitch);
void resizeVectorPlane16Avx2(const BilinearResizer *r, int16_t *dst, intptr_t dstPitch, const int16_t *src,
                             intptr_t srcPitch, int horizontal);

} // namespace qn
