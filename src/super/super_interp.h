// Sub-sample interpolation of level 0: the half-sample planes (bilinear,
// four-tap or six-tap) and, for pel 4, the quarter phases as rounded averages.
#pragma once

#include "super/super_frame.h"

#include <cstdint>

namespace qn {

// Writes rows [rowBegin, rowEnd) of the width x height plane dst from the
// plane src (both from their row 0, rows pitch bytes apart in both). A row's
// rule follows its place among all height rows, so any split of the rows into
// ranges gives the same plane. bitsPerSample gives the clamp of the long
// filters.
using HalfSampleKernel = void (*)(uint8_t *dst, const uint8_t *src, int pitch, int width, int height,
                                  int bitsPerSample, int rowBegin, int rowEnd);
// dst = (src1 + src2 + 1) >> 1 over width x height.
using AveragePlanesKernel = void (*)(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width,
                                     int height);

enum class InterpForm { Portable = 0, Sse2 = 1, Avx2 = 2 };

// One interpolation family for one sample width and form. diagonal is set for
// the bilinear family only: the others make D with horizontal from V.
struct InterpolationKernels {
    HalfSampleKernel horizontal;
    HalfSampleKernel vertical;
    HalfSampleKernel diagonal;
};

// Every kernel of one form: families[sharp][wide], average[wide], with wide
// 1 for 16-bit samples.
struct InterpolationTable {
    InterpolationKernels families[3][2];
    AveragePlanesKernel average[2];
};

// The members of the family chosen by sharp (0..2) in the given form, or null
// for a sharp out of range.
const InterpolationKernels *interpolationKernels(int sharp, int bytesPerSample, InterpForm form) noexcept;
AveragePlanesKernel averagePlanesKernel(int bytesPerSample, InterpForm form) noexcept;

namespace detail {
// The vector forms, defined in the instruction-set files.
extern const InterpolationTable interpolationTableSse2, interpolationTableAvx2;
} // namespace detail

// Computes every phase but 0 of a level-0 plane from its padded phase 0 and
// sets subpelReady. With pel 1 it only sets the flag.
void refinePlane(SuperPlane *plane, int sharp);
void refineFrame(SuperFrame *frame, int planeMask, int sharp);

} // namespace qn
