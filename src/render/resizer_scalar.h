// The per-sample arithmetic of the bilinear resizer, shared by the portable
// kernels and the scalar edges of the vector kernels. Everything here lives
// in an anonymous namespace: each file gets its own copy, built with that
// file's instruction-set flags.
#pragma once

#include "render/bilinear_resizer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qn {
namespace {

// (a x (16384 - w) + b x w + 8192) >> 14 over entries [from, to) of two rows.
template <typename S, typename T>
inline void resizeVerticalScalar(const S *a, const S *b, int32_t w, T *t, int32_t from, int32_t to) {
    const int32_t wa = kResizeWeightOne - w;
    for (int32_t x = from; x < to; x++)
        t[x] = T((int32_t(a[x]) * wa + int32_t(b[x]) * w + (kResizeWeightOne >> 1)) >> kResizeWeightShift);
}

// Output column j from the intermediate row t. The right-hand entry is read
// only when it carries weight, so a one-entry grid is never read past.
template <bool Packed, typename T>
inline int32_t resizeHorizontalScalar(const BilinearResizer *r, const T *t, int32_t j) {
    const int32_t c = r->columnIndex[size_t(j)];
    const int32_t raw = r->columnWeight[size_t(j)];
    const int32_t w = Packed ? int32_t(uint32_t(raw) >> 16) : raw;
    const int32_t left = t[c];
    if (w == 0)
        return left;
    return (left * (kResizeWeightOne - w) + int32_t(t[c + 1]) * w + (kResizeWeightOne >> 1)) >> kResizeWeightShift;
}

// Clamp bounds of a vector component: for x components at column j (step
// per column -pel), for y components the same for every column of row i.
struct VectorClamp {
    int32_t upper; // pel x limit - 1 - pel x position
    int32_t lower; // -pel x position
};
inline VectorClamp vectorClampAt(int32_t pel, int32_t limit, int32_t position) {
    return {pel * limit - 1 - pel * position, -pel * position};
}
inline int16_t clampVector(int32_t v, const VectorClamp &c) {
    v = std::min(v, c.upper);
    v = std::max(v, c.lower);
    return int16_t(v);
}

// One intermediate row: on the stack for the grids filters use, else heap.
template <typename T>
class ResizeRow {
public:
    explicit ResizeRow(size_t n) : data_(n <= kLocal ? local_ : (heap_ = std::make_unique<T[]>(n)).get()) {}
    T *data() { return data_; }

private:
    static constexpr size_t kLocal = 2048;
    T local_[kLocal];
    std::unique_ptr<T[]> heap_;
    T *data_;
};

} // namespace
} // namespace qn
