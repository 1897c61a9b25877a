// Level reduction: each coarser level of a super frame is a low-pass,
// half-size copy of the level above, padded afterwards.
#pragma once

#include "super/super_frame.h"

#include <cstdint>

namespace qn {

// Reduces the 2W x 2H source block at src into the W x H block at dst. For
// rfilter 1 to 4 the destination rows first receive the 2W vertical-pass
// values, which the horizontal pass then rewrites in place (columns W .. 2W-1
// keep them). form picks the vector paths the kernel may use: 0 none, 1 SSE2,
// 2 AVX2 (the values of InterpForm); results never depend on it.
using ReducePlaneKernel = void (*)(uint8_t *dst, const uint8_t *src, int dstPitch, int srcPitch, int width,
                                   int height, int form);

// The kernel for rfilter (0..4) and bytes per sample (1, or anything else for 16-bit).
ReducePlaneKernel reducePlaneKernel(int rfilter, int bytesPerSample) noexcept;

// The vector form the level walk gives a plane's kernel: the best this
// processor has when the plane allows vectors (opt), else 0.
int reduceFormFor(int opt) noexcept;

void reduceFrame(SuperFrame *source, SuperFrame *destination, int planeMask, int rfilter);
void reduceAllLevels(SuperFramePyramid *pyramid, int planeMask, int rfilter);

// Vector paths of the members for rfilter 1..4 (and 0 below). Each computes a leading run
// of the inner values of a row and returns where it stopped; the kernel
// finishes the row with the plain loop.
struct ReduceRowKernels {
    // Vertical: inner row y (1 <= y <= H-2) into t[0 .. n-1] from the source
    // rows; returns n <= count.
    int (*vertical)(uint8_t *t, const uint8_t *src, int srcPitch, int y, int count);
    // Horizontal, in place: inner outputs x = 1 .. ; returns the first x it
    // did not make (at most width - 1).
    int (*horizontal)(uint8_t *row, int width);
};
// rfilter 0: d[x] from the 2 x 2 block at column 2x of rows a and b, for a
// leading run of x < width; returns its length.
using ReduceBoxRowKernel = int (*)(uint8_t *d, const uint8_t *a, const uint8_t *b, int width);

// rows[rfilter - 1][wide] and box[wide], wide 1 for 16-bit samples.
struct ReduceRowTable {
    ReduceRowKernels rows[4][2];
    ReduceBoxRowKernel box[2];
};

namespace detail {
extern const ReduceRowTable reduceRowTableSse2, reduceRowTableAvx2;
} // namespace detail

} // namespace qn
