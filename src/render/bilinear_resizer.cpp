// Bilinear resizer: coefficient tables, construction and the portable kernels.
#include "render/bilinear_resizer.h"

#include <algorithm>
#include <type_traits>

#include "CPU/cpu.h"
#include "render/resizer_scalar.h"

namespace qn {

// Maps output centres onto source centres. The kernels read entries index and index + 1, so with
// two or more sources the index must stay at or below srcCount - 2.
void computeResizeCoefficients(int32_t *index, int32_t *weight, int32_t dstCount, int32_t srcCount) {
    if (srcCount <= 1) {
        // One source: every output is that source; weight 0 keeps the kernels
        // from reading a second entry that does not exist.
        std::fill(index, index + dstCount, 0);
        std::fill(weight, weight + dstCount, 0);
        return;
    }
    // The largest index that still has a right-hand neighbour: 2 for four sources. The min guards
    // against float rounding, since 2^24 - 0.5 rounds up to 2^24 and would otherwise put the index
    // one too far.
    const int32_t last = std::min(srcCount - 1, int32_t(float(srcCount) - 0.5f)) - 1;
    const float src = float(srcCount), dst = float(dstCount);
    for (int32_t i = 0; i < dstCount; i++) {
        // Centre of output i in source coordinates (source k centred at k + 0.5).
        const float scaled = (float(i) + 0.5f) * src;
        const float x = scaled / dst;
        // Outputs left of the first source centre hold the first source instead of extrapolating.
        if (x <= 0.5f) {
            index[i] = 0;
            weight[i] = 0;
        } else if (x >= src - 0.5f) {
            // The last source is reached as the right-hand neighbour with full weight, so index +
            // 1 stays inside the grid.
            index[i] = last;
            weight[i] = kResizeWeightOne;
        } else {
            // Stretching 4 sources to 8 outputs, output 2 has x = 2.5 * 4 / 8 = 1.25, so xs =
            // 0.75, index 0 and weight 12288: a quarter of source 0 and three quarters of source
            // 1.
            const float xs = x - 0.5f;
            const int32_t k = int32_t(xs);
            index[i] = k;
            weight[i] = int32_t((xs - float(k)) * 16384.0f);
        }
    }
}

bool bilinearResizerInitForm(BilinearResizer *r, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                             int32_t srcHeight, int32_t limitWidth, int32_t limitHeight, int32_t pel, ResizerForm form) {
    // Clearing comes before the size checks, so a refused call leaves an empty resizer rather than
    // the previous tables.
    bilinearResizerDeinit(r);
    const auto sizeOk = [](int32_t v) { return v >= 1 && v <= kResizerMaxSize; };
    if (!sizeOk(dstWidth) || !sizeOk(dstHeight) || !sizeOk(srcWidth) || !sizeOk(srcHeight) || !sizeOk(limitWidth) ||
        !sizeOk(limitHeight) || (pel != 1 && pel != 2 && pel != 4))
        return false;
    r->dstWidth = dstWidth;
    r->dstHeight = dstHeight;
    r->srcWidth = srcWidth;
    r->srcHeight = srcHeight;
    r->limitWidth = limitWidth;
    r->limitHeight = limitHeight;
    r->pel = pel;
    r->columnIndex.resize(size_t(dstWidth));
    r->columnWeight.resize(size_t(dstWidth));
    r->rowIndex.resize(size_t(dstHeight));
    r->rowWeight.resize(size_t(dstHeight));
    computeResizeCoefficients(r->columnIndex.data(), r->columnWeight.data(), dstWidth, srcWidth);
    computeResizeCoefficients(r->rowIndex.data(), r->rowWeight.data(), dstHeight, srcHeight);
    if (form == ResizerForm::Avx2) {
        // Only column weights are packed; row weights stay plain in both forms. A weight of 12288
        // becomes 12288 << 16 | 4096, holding both factors of the blend in one entry.
        for (int32_t &w : r->columnWeight)
            w = packResizeWeight(w);
        r->packedWeights = true;
        r->resizePlane = resizePlane8Avx2;
        r->resizeVectorPlane = resizeVectorPlane16Avx2;
    } else {
        r->resizePlane = resizePlane8;
        r->resizeVectorPlane = resizeVectorPlane16;
    }
    return true;
}

bool bilinearResizerInit(BilinearResizer *r, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth, int32_t srcHeight,
                         int32_t limitWidth, int32_t limitHeight, int32_t pel, int32_t opt) {
    // The CPU test happens once here; afterwards callers go through the stored kernel pointers,
    // which always match the stored weight form.
    const ResizerForm form = opt && (g_cpuFeatures & CPU_FEATURE_AVX2) ? ResizerForm::Avx2 : ResizerForm::Portable;
    return bilinearResizerInitForm(r, dstWidth, dstHeight, srcWidth, srcHeight, limitWidth, limitHeight, pel, form);
}

void bilinearResizerDeinit(BilinearResizer *r) {
    *r = BilinearResizer{};
}

namespace {

// One body for both sample types: bytes are resized, int16 vector
// components are resized and clamped. Either weight form is read.
template <typename S, bool Packed>
void resizePortable(const BilinearResizer *r, S *dst, intptr_t dstPitch, const S *src, intptr_t srcPitch,
                    int horizontal) {
    // Holds one source row's width: each output row is first blended vertically into it, then
    // stretched horizontally from it.
    ResizeRow<S> row(size_t(r->srcWidth));
    S *t = row.data();
    for (int32_t i = 0; i < r->dstHeight; i++) {
        const int32_t w = r->rowWeight[size_t(i)];
        const S *a = src + intptr_t(r->rowIndex[size_t(i)]) * srcPitch;
        // With weight 0 the lower row is the upper row itself, so a one-row grid is never read
        // past its end.
        const S *b = w ? a + srcPitch : a;
        resizeVerticalScalar(a, b, w, t, 0, r->srcWidth);
        S *d = dst + intptr_t(i) * dstPitch;
        if constexpr (std::is_same_v<S, uint8_t>) {
            for (int32_t j = 0; j < r->dstWidth; j++)
                d[j] = uint8_t(resizeHorizontalScalar<Packed>(r, t, j));
        } else if (horizontal) {
            // The horizontal bound depends on the column, so it is worked out per sample; in the
            // vertical case below one bound serves the whole row.
            for (int32_t j = 0; j < r->dstWidth; j++)
                d[j] = clampVector(resizeHorizontalScalar<Packed>(r, t, j), vectorClampAt(r->pel, r->limitWidth, j));
        } else {
            const VectorClamp c = vectorClampAt(r->pel, r->limitHeight, i);
            for (int32_t j = 0; j < r->dstWidth; j++)
                d[j] = clampVector(resizeHorizontalScalar<Packed>(r, t, j), c);
        }
    }
}

} // namespace

void resizePlane8(const BilinearResizer *r, uint8_t *dst, intptr_t dstPitch, const uint8_t *src, intptr_t srcPitch) {
    // packedWeights selects how column weights are read, so this kernel also accepts a resizer
    // built in the AVX2 form.
    if (r->packedWeights)
        resizePortable<uint8_t, true>(r, dst, dstPitch, src, srcPitch, 0);
    else
        resizePortable<uint8_t, false>(r, dst, dstPitch, src, srcPitch, 0);
}

void resizeVectorPlane16(const BilinearResizer *r, int16_t *dst, intptr_t dstPitch, const int16_t *src,
                         intptr_t srcPitch, int horizontal) {
    if (r->packedWeights)
        resizePortable<int16_t, true>(r, dst, dstPitch, src, srcPitch, horizontal);
    else
        resizePortable<int16_t, false>(r, dst, dstPitch, src, srcPitch, horizontal);
}

} // namespace qn
