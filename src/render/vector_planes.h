// From level-0 block vectors to one vector per sample: the block grids, their
// padding to whole blocks beyond the frame edge, the chroma grids, and the
// geometry (padded sizes and plane strides) that every per-sample filter
// shares. The planes themselves come from the BilinearResizer.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "analysis/vector_field.h"
#include "analysis/vectors_format.h"
#include "render/bilinear_resizer.h"

namespace qn {

// Copies the level-0 vectors (x and y, each as its low 16 bits) of a
// blocksX x blocksY field into two grids with the given row strides.
void vectorsToGrids(const VectorFieldPyramid &vectors, int32_t blocksX, int32_t blocksY, int16_t *gridX,
                    int32_t strideX, int16_t *gridY, int32_t strideY);
// Fills the padding columns (blocksX .. paddedBlocksX - 1) and then rows of
// a vector grid whose row stride is paddedBlocksX: a padding block keeps its
// neighbour's other component and never points right (or down) of zero.
void padVectorGrids(int16_t *gridX, int16_t *gridY, int32_t paddedBlocksX, int32_t paddedBlocksY, int32_t blocksX,
                    int32_t blocksY);
// The same for a byte grid: the last column, then the last row, repeated.
void padByteGrid(uint8_t *grid, int32_t paddedBlocksX, int32_t paddedBlocksY, int32_t blocksX, int32_t blocksY);
// One component's chroma grid: halved (arithmetic shift, toward minus
// infinity) for a chroma ratio of 2, else copied. Both grids have rows of
// gridWidth entries.
void vectorGridForChroma(const int16_t *src, int32_t gridWidth, int32_t gridHeight, int16_t *dst, int32_t chromaRatio);

// Where the grids, resizers and vector planes of one vectors clip lie.
struct VectorPlaneGeometry {
    int32_t width = 0, height = 0;     // the record's frame size
    int32_t blocksX = 0, blocksY = 0;  // level 0
    int32_t paddedBlocksX = 0, paddedBlocksY = 0;
    int32_t paddedWidth = 0, paddedHeight = 0; // luma plane size the grid is stretched to
    int32_t chromaRatioX = 1, chromaRatioY = 1;
    int32_t widthUV = 0, heightUV = 0;             // width / chromaRatioX, height / chromaRatioY
    int32_t paddedWidthUV = 0, paddedHeightUV = 0; // paddedWidth / chromaRatioX, ...
    int32_t hpadUV = 0, vpadUV = 0;                // the record's hpad / chromaRatioX, vpad / chromaRatioY
    int32_t stride = 0, strideUV = 0;              // vector plane rows, in int16 entries
};

// Padded geometry: the smallest block counts whose blocks cover the frame,
// planes of paddedWidth x paddedHeight with rows rounded up to 16 entries.
// Unpadded: the block grid stretched over the frame itself, rows of exactly
// the plane's width. Returns false for a record whose blocks cannot step
// (block size not above the overlap) or whose sizes a resizer refuses.
bool paddedVectorPlaneGeometry(VectorPlaneGeometry &g, const MVAnalysisData &record);
bool unpaddedVectorPlaneGeometry(VectorPlaneGeometry &g, const MVAnalysisData &record);

// Bytes from the start of plane p of a finest frame (rows of `pitch` bytes)
// to the picture's first sample: the record's padding (the geometry's for
// chroma) at pel times the resolution.
inline intptr_t finestPlaneOffset(const VectorPlaneGeometry &g, const MVAnalysisData &record, int p, intptr_t pitch,
                                  int bytesPerSample) noexcept {
    const intptr_t hpad = p ? g.hpadUV : record.hpad, vpad = p ? g.vpadUV : record.vpad;
    return intptr_t(record.pel) * (hpad * bytesPerSample + vpad * pitch);
}

// The luma resizer (paddedWidth x paddedHeight from the grid, limits width x
// height) and, when withChroma, the chroma one. False when either refuses.
bool vectorPlaneResizersInit(const VectorPlaneGeometry &g, int32_t pel, int32_t opt, bool withChroma,
                             BilinearResizer *luma, BilinearResizer *chroma);

// Leaves new elements uninitialised: the resizer writes every entry of a
// plane, so zero-filling megabytes per frame first would be wasted work.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using VectorPlane = std::vector<int16_t, UninitialisedAllocator<int16_t>>;

// The per-sample x and y planes of one vectors frame, luma and (when a
// chroma resizer is given) chroma, and the grids they came from.
struct VectorPlanes {
    std::vector<int16_t> gridX, gridY; // paddedBlocksX x paddedBlocksY
    VectorPlane vx, vy;                // paddedHeight rows of `stride`
    VectorPlane vxUV, vyUV;            // paddedHeightUV rows of `strideUV`
};

// vectorsToGrids, padVectorGrids, then gridYShift added to every y entry
// (the half-line correction of field-based clips; 0 for none), then the luma
// planes and, with a chroma resizer, the chroma grids and planes.
void buildVectorPlanes(VectorPlanes &planes, const VectorPlaneGeometry &g, const VectorFieldPyramid &vectors,
                       const BilinearResizer *luma, const BilinearResizer *chroma, int32_t gridYShift = 0);

} // namespace qn
