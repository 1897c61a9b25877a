// The parts of the block search that do not depend on the cost mode or pel:
// the walk over a level's blocks.
#include <algorithm>
#include <cmath>

#include "search/block_search.h"

namespace qn {

// Must run once before a level's first row: it puts posY at the top of the picture, just below the
// padding, and levelAdvanceRow only adds to that. Both frames are kept by pointer, and srcFrame is
// read again for each row and block, so they must outlive the walk.
void levelAttachFrames(BlockSearchPlane &plane, const SuperFrame &srcFrame, const SuperFrame &refFrame) {
    plane.srcFrame = &srcFrame;
    plane.refFrame = &refFrame;
    const SuperPlane &srcLuma = *srcFrame.planes[0];
    const SuperPlane &refLuma = *refFrame.planes[0];
    plane.posY[0] = srcLuma.vpad;
    // Chroma rows are set wherever the source has the plane, while the pitches and sub-planes
    // below are read only when chroma takes part.
    for (int p = 1; p < 3; ++p)
        if (srcFrame.planes[p])
            plane.posY[p] = srcFrame.planes[p]->vpad;
    plane.srcPitch[0] = srcLuma.pitch;
    plane.refPitch[0] = refLuma.pitch;
    plane.refSubPlanes[0] = refLuma.subPlanes.data();
    if (plane.chroma) {
        for (int p = 1; p < 3; ++p) {
            plane.srcPitch[p] = srcFrame.planes[p]->pitch;
            plane.refPitch[p] = refFrame.planes[p]->pitch;
            plane.refSubPlanes[p] = refFrame.planes[p]->subPlanes.data();
        }
    }
}

// Reads plane.row, so the caller sets it first. With meander, odd rows run right to left from the
// last block: with hpad 16, a step of 6 and 10 blocks, posX starts at 16 + 6 * 9 = 70.
void levelStartRow(BlockSearchPlane &plane, int32_t meander) {
    const SuperFrame &src = *plane.srcFrame;
    const int32_t step = plane.blockWidth - plane.overlapX;
    if ((plane.row & 1) && meander) {
        plane.scanDir = -1;
        plane.posX[0] = src.planes[0]->hpad + step * (plane.blocksX - 1);
        if (plane.chroma)
            for (int p = 1; p < 3; ++p)
                plane.posX[p] = src.planes[p]->hpad + (step / plane.chromaRatioX) * (plane.blocksX - 1);
    } else {
        plane.scanDir = 1;
        plane.posX[0] = src.planes[0]->hpad;
        if (plane.chroma)
            for (int p = 1; p < 3; ++p)
                plane.posX[p] = src.planes[p]->hpad;
    }
}

void levelCopySourceBlock(BlockSearchPlane &plane, bool packChroma) {
    const SuperFrame &src = *plane.srcFrame;
    const intptr_t bps = plane.bytesPerSample;
    {
        const SuperPlane &sp = *src.planes[0];
        const uint8_t *block = sp.subPlanes[0] + plane.posX[0] * bps + intptr_t(plane.posY[0]) * sp.pitch;
        plane.copyKernel(plane.srcCopy[0].get(), plane.srcCopyPitch[0], block, sp.pitch);
        plane.srcBlock[0] = plane.srcCopy[0].get();
        plane.srcPitch[0] = plane.srcCopyPitch[0];
    }
    if (plane.chroma) {
        for (int p = 1; p < 3; ++p) {
            const SuperPlane &sp = *src.planes[p];
            const uint8_t *block = sp.subPlanes[0] + plane.posX[p] * bps + intptr_t(plane.posY[p]) * sp.pitch;
            // A block left in place is read with the frame's own pitch, a packed one with the
            // copy's; srcBlock and srcPitch therefore change together.
            if (plane.chromaInPlace && !packChroma) {
                plane.srcBlock[p] = block;
                plane.srcPitch[p] = sp.pitch;
                continue;
            }
            plane.copyKernelChroma(plane.srcCopy[p].get(), plane.srcCopyPitch[p], block, sp.pitch);
            plane.srcBlock[p] = plane.srcCopy[p].get();
            plane.srcPitch[p] = plane.srcCopyPitch[p];
        }
    }
}

void levelAdvanceColumn(BlockSearchPlane &plane) {
    const int32_t step = plane.blockWidth - plane.overlapX;
    plane.posX[0] += step * plane.scanDir;
    if (plane.chroma) {
        // The step is shifted before the sign is applied, so both directions cover the same
        // distance: a step of 7 gives 3 or -3, where shifting -7 would give -4.
        plane.posX[1] += (step >> plane.chromaShiftX) * plane.scanDir;
        plane.posX[2] += (step >> plane.chromaShiftX) * plane.scanDir;
    }
}

// Moves posY only; levelStartRow sets posX anew for the next row.
void levelAdvanceRow(BlockSearchPlane &plane) {
    const int32_t step = plane.blockHeight - plane.overlapY;
    plane.posY[0] += step;
    if (plane.chroma) {
        plane.posY[1] += step >> plane.chromaShiftY;
        plane.posY[2] += step >> plane.chromaShiftY;
    }
}

} // namespace qn
