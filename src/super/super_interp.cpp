/*
 * Builds the in-between phases of a plane from phase 0, which must already be padded because the
 * kernels run over the whole padded area. refineFrame picks the planes; refinePlane picks kernels
 * by sharp, sample size and CPU, then works down the plane in strips, half phases first and, for
 * pel 4, quarter phases averaged from them. The portable kernels supply the row loops, while the
 * rules for a row come from the included interp_rules.h.
 */
#include "super/super_interp.h"

#include "CPU/cpu.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qn {

namespace {

#include "super/interp_rules.h"

// Like the other directional kernels here, it handles just rows [rowBegin, rowEnd), so refinePlane
// can call it strip by strip. The unnamed parameters keep one signature for the table.
template <typename Sample>
void bilinearHorizontal(uint8_t *dst, const uint8_t *src, int pitch, int width, int, int, int rowBegin,
                        int rowEnd) {
    for (int y = rowBegin; y < rowEnd; y++)
        bilinearRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y), 0, width);
}

template <typename Sample>
void bilinearVertical(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int, int rowBegin,
                      int rowEnd) {
    for (int y = rowBegin; y < rowEnd; y++) {
        // height is that of the whole plane, not of the strip, so the last row of a strip still
        // averages with the source row below it. Row height - 1 has none and is copied, the same
        // as averaging it with itself.
        if (y + 1 < height)
            averageRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y),
                           interpRow<Sample>(src, pitch, y + 1), 0, width);
        else
            std::memcpy(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y),
                        size_t(width) * sizeof(Sample));
    }
}

template <typename Sample>
void bilinearDiagonal(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int, int rowBegin,
                      int rowEnd) {
    for (int y = rowBegin; y < rowEnd; y++) {
        // With no row below, the last row falls back to the horizontal rule.
        if (y + 1 < height)
            bilinearDiagRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y),
                                interpRow<Sample>(src, pitch, y + 1), 0, width);
        else
            bilinearRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y), 0, width);
    }
}

template <typename Sample>
void fourTapHorizontal(uint8_t *dst, const uint8_t *src, int pitch, int width, int, int bitsPerSample,
                       int rowBegin, int rowEnd) {
    // The largest sample value, 1024 - 1 = 1023 for 10 bits. It follows the bit depth, not the
    // storage type, since such samples sit in uint16_t.
    const int maxValue = (1 << bitsPerSample) - 1;
    for (int y = rowBegin; y < rowEnd; y++)
        fourTapRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y), 0, width, maxValue);
}

template <typename Sample>
void fourTapVertical(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int bitsPerSample,
                     int rowBegin, int rowEnd) {
    const int maxValue = (1 << bitsPerSample) - 1;
    for (int y = rowBegin; y < rowEnd; y++)
        longFilterColumnRow<4, Sample>(interpRow<Sample>(dst, pitch, y), src, pitch, y, height, 0, width, maxValue);
}

template <typename Sample>
void sixTapHorizontal(uint8_t *dst, const uint8_t *src, int pitch, int width, int, int bitsPerSample,
                      int rowBegin, int rowEnd) {
    const int maxValue = (1 << bitsPerSample) - 1;
    for (int y = rowBegin; y < rowEnd; y++)
        sixTapRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y), 0, width, maxValue);
}

template <typename Sample>
void sixTapVertical(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int bitsPerSample,
                    int rowBegin, int rowEnd) {
    const int maxValue = (1 << bitsPerSample) - 1;
    for (int y = rowBegin; y < rowEnd; y++)
        longFilterColumnRow<6, Sample>(interpRow<Sample>(dst, pitch, y), src, pitch, y, height, 0, width, maxValue);
}

// All three planes share one pitch. quarterRows shifts the pointers before the call, so one kernel
// serves neighbours in the same place, one column over or one row down.
template <typename Sample>
void averagePlanes(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width, int height) {
    for (int y = 0; y < height; y++)
        averageRowTail(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src1, pitch, y),
                       interpRow<Sample>(src2, pitch, y), 0, width);
}

// Indexed by sharp, then by sample size with one-byte samples first. A null diagonal tells
// refinePlane to run the horizontal kernel over the vertical phase instead.
constexpr InterpolationTable portableTable = {
    {{{bilinearHorizontal<uint8_t>, bilinearVertical<uint8_t>, bilinearDiagonal<uint8_t>},
      {bilinearHorizontal<uint16_t>, bilinearVertical<uint16_t>, bilinearDiagonal<uint16_t>}},
     {{fourTapHorizontal<uint8_t>, fourTapVertical<uint8_t>, nullptr},
      {fourTapHorizontal<uint16_t>, fourTapVertical<uint16_t>, nullptr}},
     {{sixTapHorizontal<uint8_t>, sixTapVertical<uint8_t>, nullptr},
      {sixTapHorizontal<uint16_t>, sixTapVertical<uint16_t>, nullptr}}},
    {averagePlanes<uint8_t>, averagePlanes<uint16_t>},
};

const InterpolationTable &tableOf(InterpForm form) {
    switch (form) {
    case InterpForm::Sse2: return detail::interpolationTableSse2;
    case InterpForm::Avx2: return detail::interpolationTableAvx2;
    default: return portableTable;
    }
}

// Bytes of all the phases of one strip of rows of a level-0 plane.
constexpr int kStripBytes = 256 << 10;

InterpForm chosenForm(const SuperPlane *plane) {
    if (!plane->opt)
        return InterpForm::Portable;
    // A nonzero opt takes SSE2 as given; AVX2 alone is looked up.
    return (g_cpuFeatures & CPU_FEATURE_AVX2) ? InterpForm::Avx2 : InterpForm::Sse2;
}

} // namespace

// Returns null for a sharp outside 0 to 2. Otherwise the pointer leads into a constant table, so
// the caller does not own it.
const InterpolationKernels *interpolationKernels(int sharp, int bytesPerSample, InterpForm form) noexcept {
    if (sharp < 0 || sharp > 2)
        return nullptr;
    return &tableOf(form).families[sharp][bytesPerSample != 1];
}

AveragePlanesKernel averagePlanesKernel(int bytesPerSample, InterpForm form) noexcept {
    return tableOf(form).average[bytesPerSample != 1];
}

void refinePlane(SuperPlane *plane, int sharp) {
    if (plane->pel == 1) {
        plane->subpelReady = 1;
        return;
    }
    const InterpForm form = chosenForm(plane);
    const InterpolationKernels *kernels = interpolationKernels(sharp, plane->bytesPerSample, form);
    AveragePlanesKernel average = averagePlanesKernel(plane->bytesPerSample, form);
    if (!kernels)
        return; // sharp is validated at creation; nothing to do for others

    const int pitch = plane->pitch;
    const int w = plane->paddedWidth;
    const int h = plane->paddedHeight;
    const int bits = plane->bitsPerSample;
    const int bytes = plane->bytesPerSample;
    auto &sp = plane->subPlanes;

    // Phase numbers follow subpelPointer: row step times pel plus column step. A half sample is
    // one step at pel 2, giving 1, 2 and 3, but two steps at pel 4, giving 2, 2 * 4 = 8 and 10.
    const int ph = plane->pel == 2 ? 1 : 2;  // horizontal half-sample phase
    const int pv = plane->pel == 2 ? 2 : 8;  // vertical
    const int pd = plane->pel == 2 ? 3 : 10; // diagonal
    // Half phases of rows [first, end): the diagonal from phase 0, or as the
    // horizontal rule over the vertical phase's rows just made.
    auto halfRows = [&](int first, int end) {
        kernels->vertical(sp[pv], sp[0], pitch, w, h, bits, first, end);
        kernels->horizontal(sp[ph], sp[0], pitch, w, h, bits, first, end);
        if (kernels->diagonal)
            kernels->diagonal(sp[pd], sp[0], pitch, w, h, bits, first, end);
        else
            kernels->horizontal(sp[pd], sp[pv], pitch, w, h, bits, first, end);
    };

    // Quarter phases of rows [y0, y1), each a rounded average of two phases.
    auto quarterRows = [&](int y0, int y1) {
        const ptrdiff_t o = ptrdiff_t(y0) * pitch;
        const int n = y1 - y0;
        auto full = [&](int dst, int a, int b) { average(sp[dst] + o, sp[a] + o, sp[b] + o, pitch, w, n); };
        // source1 one column to the right; the last column, which has no right
        // neighbour, repeats the edge as the padding does.
        auto shiftedColumn = [&](int dst, int a, int b) {
            average(sp[dst] + o, sp[a] + o + bytes, sp[b] + o, pitch, w - 1, n);
            const ptrdiff_t last = o + ptrdiff_t(w - 1) * bytes;
            average(sp[dst] + last, sp[a] + last, sp[b] + last, pitch, 1, n);
        };
        // source1 one row down; the last row likewise repeats the edge.
        auto shiftedRow = [&](int dst, int a, int b) {
            // For h 106 and rows 100 to 105, inner is 105 - 100 = 5 and row 105 is done on its own
            // below. A strip holding just the last row gives 0.
            const int inner = std::min(y1, h - 1) - y0;
            if (inner > 0)
                average(sp[dst] + o, sp[a] + o + pitch, sp[b] + o, pitch, w, inner);
            if (y1 == h) {
                const ptrdiff_t last = ptrdiff_t(h - 1) * pitch;
                average(sp[dst] + last, sp[a] + last, sp[b] + last, pitch, w, 1);
            }
        };
        // The order matters: 5, 13, 7 and 15 average phases made earlier in this list. Phase 1
        // lies between 0 and 2; phase 3, at three quarters of a column, lies between 2 and the
        // next column's phase 0, hence the shift. Likewise 12 lies between 8 and phase 0 one row
        // down.
        full(1, 0, 2);
        full(9, 8, 10);
        full(4, 0, 8);
        full(6, 2, 10);
        full(5, 4, 6);
        shiftedColumn(3, 0, 2);
        shiftedColumn(11, 8, 10);
        shiftedRow(12, 0, 8);
        shiftedRow(14, 2, 10);
        full(13, 12, 14);
        shiftedColumn(7, 4, 6);
        shiftedColumn(15, 12, 14);
    };

    // Strips of rows small enough that every phase of a strip stays in cache
    // from its first use to its last: phase 0 is read from memory once for
    // all the half phases, and each half phase once for all the quarter
    // phases, instead of once per kernel that reads it.
    const int stripRows = std::max(1, kStripBytes / (plane->pel * plane->pel * w * bytes));
    int halfDone = 0;
    // With pel 4, w 1936 and one-byte samples, a strip is 262144 / 30976 = 8 rows. The minimum of
    // 1 keeps this loop moving when a single row exceeds the budget.
    for (int y0 = 0; y0 < h; y0 += stripRows) {
        const int y1 = std::min(h, y0 + stripRows);
        if (plane->pel == 2) {
            halfRows(y0, y1);
            continue;
        }
        // The row-shifted quarter phases read the horizontal half phase one row down.
        const int ahead = std::min(h, y1 + 1);
        // halfDone keeps the extra row from being made twice. With 8-row strips the first pass
        // makes half rows 0 to 8 and quarter rows 0 to 7, the second half rows 9 to 16. On the
        // last strip the range can be empty.
        halfRows(halfDone, ahead);
        halfDone = ahead;
        quarterRows(y0, y1);
    }
    plane->subpelReady = 1;
}

// A plane already refined is skipped, so after new samples arrive its flag must first be cleared
// by updatePlane or resetFrameState.
void refineFrame(SuperFrame *frame, int planeMask, int sharp) {
    for (int p = 0; p < 3; p++) {
        SuperPlane *plane = frame->planes[p].get();
        if (plane && (planeMask & (1 << p)) && !plane->subpelReady)
            refinePlane(plane, sharp);
    }
}

} // namespace qn
