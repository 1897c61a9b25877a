/*
 * Works out the geometry of one plane's block grid from luma sizes, including how far the blocks
 * reach, and copies the strips of a plane that lie beyond such a covered extent.
 */
#include "render/block_render.h"

#include "render/render_common.h"

namespace qn {

void blockPlaneGridInit(BlockPlaneGrid &grid, int32_t blocksX, int32_t blocksY, int32_t blockWidth,
                        int32_t blockHeight, int32_t overlapX, int32_t overlapY, int shiftX, int shiftY,
                        int32_t bytesPerSample, int32_t bitsPerSample) {
    grid.blocksX = blocksX;
    grid.blocksY = blocksY;
    grid.blockWidth = blockWidth >> shiftX;
    grid.blockHeight = blockHeight >> shiftY;
    // The distance between neighbouring block origins, in this plane's samples.
    grid.stepX = grid.blockWidth - (overlapX >> shiftX);
    grid.stepY = grid.blockHeight - (overlapY >> shiftY);
    // No blocks cover nothing, whatever the overlap says.
    const bool none = blocksX <= 0 || blocksY <= 0;
    // The whole sum is shifted, not its parts. Three blocks of 16 with overlap 4 cover 4 + 12 * 3
    // = 40 luma samples, or 20 with shiftX = 1.
    grid.coveredWidth = none ? 0 : (overlapX + (blockWidth - overlapX) * blocksX) >> shiftX;
    grid.coveredHeight = none ? 0 : (overlapY + (blockHeight - overlapY) * blocksY) >> shiftY;
    grid.bytesPerSample = bytesPerSample;
    grid.bitsPerSample = bitsPerSample;
}

void copyUncoveredStrips(uint8_t *dst, ptrdiff_t dstPitch, const uint8_t *src, ptrdiff_t srcPitch, int32_t width,
                         int32_t height, int32_t coveredWidth, int32_t coveredHeight, int32_t bytesPerSample) noexcept {
    // The right strip stops where the bottom strip starts, so the corner is copied once. Coverage
    // beyond the plane copies nothing.
    const int32_t rows = coveredHeight < height ? coveredHeight : height;
    if (coveredWidth < width) {
        const ptrdiff_t off = ptrdiff_t(coveredWidth) * bytesPerSample;
        copyRows(dst + off, dstPitch, src + off, srcPitch, size_t(width - coveredWidth) * size_t(bytesPerSample), rows);
    }
    if (coveredHeight < height)
        copyRows(dst + coveredHeight * dstPitch, dstPitch, src + coveredHeight * srcPitch, srcPitch,
                 size_t(width) * size_t(bytesPerSample), height - coveredHeight);
}

} // namespace qn
