#include "glomo/warp.h"

#include <algorithm>
#include <cmath>

namespace qn {
namespace {

// Positions are checked in floating point before any integer conversion: a
// position that is not finite or lies this far out becomes kFar-outside,
// an index that stays outside the plane through every reflection.
constexpr int kFar = 1 << 28;
constexpr float kFarF = 268435456.0f;

inline bool inRange(float v) noexcept { return v > -kFarF && v < kFarF; }
inline int floorIndex(float v) noexcept { return inRange(v) ? int(std::floor(v)) : -kFar; }
inline int truncIndex(float v) noexcept { return inRange(v) ? int(v) : -kFar; }
// trunc(scale * (v - index)) for index = floorIndex(v); 0 for far positions.
inline int phaseOf(float v, int index, float scale) noexcept {
    return inRange(v) ? int(scale * (v - float(index))) : 0;
}

enum class Path { Translation, Separable, General };

inline Path choosePath(const MotionTransform &t) noexcept {
    if (t.dxy == 0.0f && t.dyx == 0.0f)
        return t.dxx == 1.0f && t.dyy == 1.0f ? Path::Translation : Path::Separable;
    return Path::General;
}

inline int reflectRow(int r, int h, int mirror) noexcept {
    if (r < 0 && (mirror & MirrorTop))
        r = -r;
    if (r >= h && (mirror & MirrorBottom))
        r = 2 * h - 2 - r;
    return r;
}

template <typename T>
struct Plane {
    const uint8_t *base;
    ptrdiff_t pitch;
    int w, h;
    const T *row(int r) const noexcept { return reinterpret_cast<const T *>(base + r * pitch); }
};

template <typename T>
inline T *dstRow(uint8_t *dst, ptrdiff_t pitch, int i) noexcept {
    return reinterpret_cast<T *>(dst + i * pitch);
}

template <typename T>
inline void putFill(T *d, int fill) noexcept {
    if (fill >= 0)
        *d = T(fill);
}

template <typename T>
inline void fillRow(T *d, int w, int fill) noexcept {
    if (fill >= 0)
        std::fill(d, d + w, T(fill));
}

// Column c < 0 of a valid row with the left edge mirrored: the mean of the
// n = min(blur, -c) samples ending at the reflected column -c (blur 0: that
// sample alone). False when the edge is not mirrored or -c lies past the row.
template <typename T>
inline bool leftRun(const T *row, int c, int w, int mirror, int blur, int &v) noexcept {
    if (!(mirror & MirrorLeft))
        return false;
    const int rc = -c;
    if (rc >= w)
        return false;
    if (blur == 0) {
        v = row[rc];
        return true;
    }
    const int n = std::min(blur, rc);
    int64_t sum = 0;
    for (int k = rc - n + 1; k <= rc; k++)
        sum += row[k];
    v = int(sum / n);
    return true;
}

// Column c past the right end with that edge mirrored: the mean of
// n = min(blur, runLimit) samples starting at the reflected column 2w-2-c.
template <typename T>
inline bool rightRun(const T *row, int c, int w, int mirror, int blur, int runLimit, int &v) noexcept {
    if (!(mirror & MirrorRight))
        return false;
    const int m = 2 * w - 2 - c;
    if (m < 0)
        return false;
    if (blur == 0) {
        v = row[m];
        return true;
    }
    const int n = std::min(blur, runLimit);
    int64_t sum = 0;
    for (int k = m; k < m + n; k++)
        sum += row[k];
    v = int(sum / n);
    return true;
}

// A column outside [0, w) reflected once into the row, no run.
template <typename T>
inline bool reflectedSample(const T *row, int c, int w, int mirror, int &v) noexcept {
    if (c < 0) {
        if (!(mirror & MirrorLeft) || -c >= w)
            return false;
        v = row[-c];
        return true;
    }
    if (!(mirror & MirrorRight) || 2 * w - 2 - c < 0)
        return false;
    v = row[2 * w - 2 - c];
    return true;
}

// The edge rule of the general paths: one reflection per edge, then inside or not.
inline bool generalEdge(int &r, int &c, int w, int h, int mirror) noexcept {
    r = reflectRow(r, h, mirror);
    if (c < 0 && (mirror & MirrorLeft))
        c = -c;
    if (c >= w && (mirror & MirrorRight))
        c = 2 * w - 2 - c;
    return c >= 0 && c < w && r >= 0 && r < h;
}

// Columns outside the interpolated range of a valid row: left or right run.
template <typename T>
inline void putEdgeRun(T *d, const T *row, int c, int w, int mirror, int blur, int runLimit, int fill) noexcept {
    int v;
    const bool ok = c < 0 ? leftRun(row, c, w, mirror, blur, v) : rightRun(row, c, w, mirror, blur, runLimit, v);
    if (ok)
        *d = T(v);
    else
        putFill(d, fill);
}

// The general path of the nearest and bilinear kernels: the position steps
// along each row from dxc + dxy*i, dyc + dyy*i; sample(out, x, y) writes one
// destination sample.
template <typename T, typename Sample>
inline void steppedRows(uint8_t *dst, int32_t pitch, int32_t w, int32_t h, const MotionTransform &t,
                        Sample &&sample) noexcept {
    for (int i = 0; i < h; i++) {
        T *d = dstRow<T>(dst, pitch, i);
        float x = std::fma(t.dxy, float(i), t.dxc);
        float y = std::fma(t.dyy, float(i), t.dyc);
        for (int j = 0; j < w; j++) {
            sample(d + j, x, y);
            x += t.dxx;
            y += t.dyx;
        }
    }
}

// The separable paths' position offset + scale*k along one axis: one fused
// multiply-add for the nearest sample, a rounded product then a rounded sum
// for the interpolating kernels.
inline float axisPosition(float offset, float scale, int k, bool fused) noexcept {
    return fused ? std::fma(scale, float(k), offset) : offset + scale * float(k);
}

// Source column for every destination column: the same offset for a
// translation, dxc + dxx*j otherwise; the floor of the position plus bias.
inline void columnTable(int *cols, int w, const MotionTransform &t, bool translation, float bias,
                        bool fused) noexcept {
    if (translation) {
        const int k = floorIndex(t.dxc + bias);
        for (int j = 0; j < w; j++)
            cols[j] = j + k;
    } else {
        for (int j = 0; j < w; j++)
            cols[j] = floorIndex(axisPosition(t.dxc, t.dxx, j, fused) + bias);
    }
}

inline float rowPosition(const MotionTransform &t, bool translation, int i, bool fused) noexcept {
    return translation ? float(i) + t.dyc : axisPosition(t.dyc, t.dyy, i, fused);
}

// The columns of the interpolating separable paths and, for each, scale times
// its phase in 1/steps (the offset of its weights in the kernel's table).
inline void columnPhases(int *cols, int *phases, int w, const MotionTransform &t, bool translation, float steps,
                         int scale) noexcept {
    columnTable(cols, w, t, translation, 0.0f, false);
    if (translation) {
        std::fill(phases, phases + w, scale * phaseOf(t.dxc, cols[0], steps));
    } else {
        for (int j = 0; j < w; j++)
            phases[j] = scale * phaseOf(axisPosition(t.dxc, t.dxx, j, false), cols[j], steps);
    }
}

// Destination row i of an interpolating separable path: its source position
// y, the row r0 above it, its phase fy in 1/steps, and r0 after the mirrors.
struct SourceRow {
    float y;
    int r0, fy, r;
};
inline SourceRow sourceRow(const MotionTransform &t, bool translation, int i, int h, int mirror,
                           float steps) noexcept {
    SourceRow s;
    s.y = rowPosition(t, translation, i, false);
    s.r0 = floorIndex(s.y);
    s.fy = phaseOf(s.y, s.r0, steps);
    s.r = reflectRow(s.r0, h, mirror);
    return s;
}

// ---- nearest sample ----

template <typename T>
void warpNearest(uint8_t *dst, const uint8_t *src, int32_t pitch, int32_t w, int32_t h, const MotionTransform *tp,
                 int32_t mirror, int32_t fill, int32_t *work, int32_t blur, int32_t) noexcept {
    if (w <= 0 || h <= 0)
        return;
    const MotionTransform t = *tp;
    const Plane<T> s{src, pitch, w, h};
    const Path path = choosePath(t);
    if (path == Path::General) {
        steppedRows<T>(dst, pitch, w, h, t, [&](T *out, float x, float y) {
            int c = truncIndex(x + 0.5f), r = truncIndex(y + 0.5f);
            if (generalEdge(r, c, w, h, mirror))
                *out = s.row(r)[c];
            else
                putFill(out, fill);
        });
        return;
    }
    const bool translation = path == Path::Translation;
    int *cols = work;
    columnTable(cols, w, t, translation, 0.5f, true);
    for (int i = 0; i < h; i++) {
        T *d = dstRow<T>(dst, pitch, i);
        const int r = reflectRow(floorIndex(rowPosition(t, translation, i, true) + 0.5f), h, mirror);
        if (r < 0 || r >= h) {
            fillRow(d, w, fill);
            continue;
        }
        const T *row = s.row(r);
        for (int j = 0; j < w; j++) {
            const int c = cols[j];
            if (c >= 0 && c < w)
                d[j] = row[c];
            else
                putEdgeRun(d + j, row, c, w, mirror, blur, c - w + 1, fill);
        }
    }
}

// ---- bilinear, phases in 1/32 ----

template <typename T>
void warpBilinear(uint8_t *dst, const uint8_t *src, int32_t pitch, int32_t w, int32_t h, const MotionTransform *tp,
                  int32_t mirror, int32_t fill, int32_t *work, int32_t blur, int32_t) noexcept {
    if (w <= 0 || h <= 0)
        return;
    const MotionTransform t = *tp;
    const Plane<T> s{src, pitch, w, h};
    const Path path = choosePath(t);
    if (path == Path::General) {
        steppedRows<T>(dst, pitch, w, h, t, [&](T *out, float x, float y) {
            int c = floorIndex(x), r = floorIndex(y);
            if (c >= 0 && c <= w - 2 && r >= 0 && r <= h - 2) {
                const int fx = phaseOf(x, c, 32.0f), fy = phaseOf(y, r, 32.0f);
                const T *r0 = s.row(r), *r1 = s.row(r + 1);
                *out = T(((r0[c] * (32 - fx) + r0[c + 1] * fx) * (32 - fy) +
                          (r1[c] * (32 - fx) + r1[c + 1] * fx) * fy) >> 10);
            } else if (generalEdge(r, c, w, h, mirror)) {
                *out = s.row(r)[c];
            } else {
                putFill(out, fill);
            }
        });
        return;
    }
    const bool translation = path == Path::Translation;
    int *cols = work;
    int *phases = work + w; // 2 * fx: the column of the product table
    int *table = work + 2 * w; // [2a + p][2b + q] = pair[a][p] * pair[b][q], 66 x 66
    columnPhases(cols, phases, w, t, translation, 32.0f, 2);
    for (int a = 0; a <= 32; a++)
        for (int p = 0; p < 2; p++)
            for (int b = 0; b <= 32; b++)
                for (int q = 0; q < 2; q++)
                    table[(2 * a + p) * 66 + 2 * b + q] = (p ? a : 32 - a) * (q ? b : 32 - b);
    for (int i = 0; i < h; i++) {
        T *d = dstRow<T>(dst, pitch, i);
        const SourceRow sr = sourceRow(t, translation, i, h, mirror, 32.0f);
        const int r = sr.r;
        if (r >= 0 && r <= h - 2) {
            const T *row0 = s.row(r), *row1 = s.row(r + 1);
            const int *upper = table + 2 * sr.fy * 66, *lower = upper + 66;
            for (int j = 0; j < w; j++) {
                const int c = cols[j];
                if (c >= 0 && c <= w - 2) {
                    const int k = phases[j];
                    d[j] = T((upper[k] * row0[c] + upper[k + 1] * row0[c + 1] + lower[k] * row1[c] +
                              lower[k + 1] * row1[c + 1]) >> 10);
                } else {
                    putEdgeRun(d + j, row0, c, w, mirror, blur, c - w + 2, fill);
                }
            }
        } else if (r == h - 1) {
            const T *row = s.row(r);
            for (int j = 0; j < w; j++) {
                const int c = cols[j];
                int v;
                if (c >= 0 && c < w)
                    d[j] = row[c];
                else if (translation && reflectedSample(row, c, w, mirror, v))
                    d[j] = T(v);
                else
                    putFill(d + j, fill);
            }
        } else {
            fillRow(d, w, fill);
        }
    }
}

// ---- bicubic, phases in 1/256 ----

// 2048 times the cubic convolution weights (a = -1) of the samples at -1, 0,
// +1, +2 for the fraction t / 256; entry 256 puts all the weight on +1.
void cubicTable(int *table) noexcept {
    for (int t = 0; t < 256; t++) {
        table[4 * t + 0] = -(t * (256 - t) * (256 - t)) / 8192;
        table[4 * t + 1] = (16777216 - t * t * (512 - t)) / 8192;
        table[4 * t + 2] = t * (65536 + 256 * t - t * t) / 8192;
        table[4 * t + 3] = -((256 - t) * t * t) / 8192;
    }
    table[1024] = 0;
    table[1025] = 0;
    table[1026] = 2048;
    table[1027] = 0;
}

inline int clampTo(int64_t v, int pixelMax) noexcept { return int(std::clamp<int64_t>(v, 0, pixelMax)); }

// 4 x 4 samples around (r, c) with rows and columns weighted separately.
template <typename T>
inline int64_t cubicSeparable(const Plane<T> &s, int r, int c, const int *wx, const int *wy) noexcept {
    int64_t acc = 0;
    for (int p = 0; p < 4; p++) {
        const T *row = s.row(r - 1 + p) + c - 1;
        const int32_t inner = row[0] * wx[0] + row[1] * wx[1] + row[2] * wx[2] + row[3] * wx[3];
        acc += int64_t(wy[p]) * inner;
    }
    return acc >> 22;
}

template <typename T>
inline int bilinearDouble(const T *row0, const T *row1, int c, double fx, double fy) noexcept {
    return int((1.0 - fy) * ((1.0 - fx) * row0[c] + fx * row0[c + 1]) + fy * ((1.0 - fx) * row1[c] + fx * row1[c + 1]));
}

template <typename T>
void warpBicubic(uint8_t *dst, const uint8_t *src, int32_t pitch, int32_t w, int32_t h, const MotionTransform *tp,
                 int32_t mirror, int32_t fill, int32_t *work, int32_t blur, int32_t pixelMax) noexcept {
    if (w <= 0 || h <= 0)
        return;
    const MotionTransform t = *tp;
    const Plane<T> s{src, pitch, w, h};
    const Path path = choosePath(t);
    int *cols = work;
    int *phases = work + w; // 4 * phase: the entry of the cubic table
    int *cubic = work + 2 * w;
    cubicTable(cubic);
    if (path == Path::General) {
        for (int i = 0; i < h; i++) {
            T *d = dstRow<T>(dst, pitch, i);
            for (int j = 0; j < w; j++) {
                const float x = std::fma(t.dxy, float(i), std::fma(t.dxx, float(j), t.dxc));
                const float y = std::fma(t.dyy, float(i), std::fma(t.dyx, float(j), t.dyc));
                int c = floorIndex(x), r = floorIndex(y);
                if (c >= 1 && c <= w - 3 && r >= 1 && r <= h - 3) {
                    const int *wx = cubic + 4 * phaseOf(x, c, 256.0f), *wy = cubic + 4 * phaseOf(y, r, 256.0f);
                    d[j] = T(clampTo(cubicSeparable(s, r, c, wx, wy), pixelMax));
                } else if (generalEdge(r, c, w, h, mirror)) {
                    d[j] = s.row(r)[c];
                } else {
                    putFill(d + j, fill);
                }
            }
        }
        return;
    }
    const bool translation = path == Path::Translation;
    columnPhases(cols, phases, w, t, translation, 256.0f, 4);
    // The bilinear rows take the fractions before quantisation.
    auto columnFraction = [&](int j) -> double {
        return translation ? double(t.dxc - float(cols[0]))
                           : double(axisPosition(t.dxc, t.dxx, j, false) - float(cols[j]));
    };
    for (int i = 0; i < h; i++) {
        T *d = dstRow<T>(dst, pitch, i);
        const SourceRow sr = sourceRow(t, translation, i, h, mirror, 256.0f);
        const int r = sr.r;
        if (r < 0 || r >= h) {
            fillRow(d, w, fill);
        } else if (r == h - 1) {
            const T *row = s.row(r), *above = s.row(std::max(r - 1, 0));
            for (int j = 0; j < w; j++) {
                const int c = cols[j];
                int v;
                if (c >= 0 && c < w)
                    d[j] = translation ? row[c] : T((row[c] + above[c]) >> 1);
                else if (reflectedSample(row, c, w, mirror, v))
                    d[j] = T(v);
                else
                    putFill(d + j, fill);
            }
        } else if (r == 0 || r == h - 2) {
            const T *row0 = s.row(r), *row1 = s.row(r + 1);
            const double fyf = translation ? double(t.dyc - std::floor(t.dyc)) : double(sr.y - float(sr.r0));
            for (int j = 0; j < w; j++) {
                const int c = cols[j];
                int v;
                if (c == w - 1)
                    d[j] = row0[c];
                else if (c >= 0 && c <= w - 2)
                    d[j] = T(clampTo(bilinearDouble(row0, row1, c, columnFraction(j), fyf), pixelMax));
                else if (reflectedSample(row0, c, w, mirror, v))
                    d[j] = T(v);
                else
                    putFill(d + j, fill);
            }
        } else {
            const int *wy = cubic + 4 * sr.fy;
            const T *row = s.row(r);
            if (translation) {
                // One set of 16 weights serves the whole row.
                const int *wx = cubic + phases[0];
                int32_t wgt[4][4];
                for (int p = 0; p < 4; p++)
                    for (int q = 0; q < 4; q++)
                        wgt[p][q] = wy[p] * wx[q] / 2048;
                for (int j = 0; j < w; j++) {
                    const int c = cols[j];
                    if (c >= 1 && c <= w - 3) {
                        int32_t acc = 1024;
                        for (int p = 0; p < 4; p++) {
                            const T *sr = s.row(r - 1 + p) + c - 1;
                            acc += sr[0] * wgt[p][0] + sr[1] * wgt[p][1] + sr[2] * wgt[p][2] + sr[3] * wgt[p][3];
                        }
                        d[j] = T(clampTo(acc >> 11, pixelMax));
                    } else if (c >= 0 && c < w) {
                        d[j] = row[c];
                    } else {
                        putEdgeRun(d + j, row, c, w, mirror, blur, c - w + 1, fill);
                    }
                }
            } else {
                for (int j = 0; j < w; j++) {
                    const int c = cols[j];
                    if (c >= 1 && c <= w - 3)
                        d[j] = T(clampTo(cubicSeparable(s, r, c, cubic + phases[j], wy), pixelMax));
                    else if (c >= 0 && c < w)
                        d[j] = row[c];
                    else
                        putEdgeRun(d + j, row, c, w, mirror, blur, c - w + 1, fill);
                }
            }
        }
    }
}

} // namespace

const WarpPlaneKernel warpKernelTable[6] = {warpNearest<uint8_t>,  warpBilinear<uint8_t>,  warpBicubic<uint8_t>,
                                            warpNearest<uint16_t>, warpBilinear<uint16_t>, warpBicubic<uint16_t>};

} // namespace qn
