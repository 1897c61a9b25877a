// Rendering one plane from blocks laid on the vector grid: every block's
// samples come from a pointer the caller chooses (a reference frame moved
// along the block's vector, or the current frame), and are either copied
// into place (no overlap) or weighed by their blending window into an
// accumulator that is turned back into samples once every block is in. The
// samples no block covers are filled by copyUncoveredStrips.
//
// Shared by the filters that build a frame out of moved blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "plugin/blend_windows.h"
#include "plugin/copy_kernels.h"
#include "plugin/overlap_add.h"

namespace qn {

// One plane's grid and the kernels chosen for it at creation.
struct BlockPlaneGrid {
    int32_t blocksX = 0, blocksY = 0;
    int32_t blockWidth = 0, blockHeight = 0; // this plane's block size in samples
    int32_t stepX = 0, stepY = 0;            // block size less overlap
    int32_t coveredWidth = 0, coveredHeight = 0;
    int32_t bytesPerSample = 1;
    int32_t bitsPerSample = 8;
    CopyKernel copy = nullptr;
    OverlapAddKernel overlapAdd = nullptr;
    AccumulatorToPixelsKernel toPixels = nullptr;
    const BlendWindows *windows = nullptr; // null: blocks do not overlap
    int32_t accumulatorPitch = 0;          // bytes; used with windows
};

// Fills the geometry of plane 0 (shiftX = shiftY = 0) or of a chroma plane
// from the luma block grid; the kernels are left to the caller.
void blockPlaneGridInit(BlockPlaneGrid &grid, int32_t blocksX, int32_t blocksY, int32_t blockWidth,
                        int32_t blockHeight, int32_t overlapX, int32_t overlapY, int shiftX, int shiftY,
                        int32_t bytesPerSample, int32_t bitsPerSample);

// Bytes of accumulator one plane of `width` samples needs per row.
inline int32_t blockAccumulatorPitch(int32_t width, int32_t bytesPerSample) {
    return ((width + 15) / 16) * 32 * bytesPerSample;
}

// Renders the covered part of one plane: source(bx, by, pitch) returns the
// first sample of block (bx, by) and sets its row pitch in bytes. With
// overlap, accumulator holds at least coveredHeight x accumulatorPitch bytes.
template <typename Source>
void renderBlockPlane(const BlockPlaneGrid &g, uint8_t *dst, ptrdiff_t dstPitch, uint8_t *accumulator,
                      Source &&source) {
    const int32_t bps = g.bytesPerSample;
    if (!g.windows) {
        for (int32_t by = 0; by < g.blocksY; by++)
            for (int32_t bx = 0; bx < g.blocksX; bx++) {
                ptrdiff_t pitch = 0;
                const uint8_t *src = source(bx, by, pitch);
                g.copy(dst + ptrdiff_t(by) * g.blockHeight * dstPitch + ptrdiff_t(bx) * g.blockWidth * bps, dstPitch,
                       src, pitch);
            }
        return;
    }
    const ptrdiff_t accPitch = g.accumulatorPitch;
    const int32_t accBytes = 2 * bps;
    std::memset(accumulator, 0, size_t(g.coveredHeight) * size_t(accPitch));
    for (int32_t by = 0; by < g.blocksY; by++)
        for (int32_t bx = 0; bx < g.blocksX; bx++) {
            ptrdiff_t pitch = 0;
            const uint8_t *src = source(bx, by, pitch);
            g.overlapAdd(accumulator + ptrdiff_t(by) * g.stepY * accPitch + ptrdiff_t(bx) * g.stepX * accBytes,
                         accPitch, src, pitch, blendWindow(*g.windows, bx, g.blocksX, by, g.blocksY), g.blockWidth);
        }
    g.toPixels(dst, int32_t(dstPitch), accumulator, int32_t(accPitch), g.coveredWidth, g.coveredHeight,
               g.bitsPerSample);
}

// Copies from src what the grid leaves uncovered in a plane of width x
// height samples: the columns right of coveredWidth over the covered rows,
// then every row below coveredHeight. src and dst address sample (0, 0).
void copyUncoveredStrips(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *src, ptrdiff_t srcPitch, int32_t width,
                         int32_t height, int32_t coveredWidth, int32_t coveredHeight, int32_t bytesPerSample) noexcept;

} // namespace qn
