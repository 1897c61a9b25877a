// The one-dimensional half-sample rules shared by every form of the
// interpolation kernels (edge handling included). Each function is a template
// so that every form instantiates it in its own file; vector files include
// this header inside their anonymous namespace, so the copy built with their
// instruction-set flags never replaces the portable one.
//
// Position t of n along the filter direction: the last position copies its
// source, positions near either end take the two-tap average, the rest the
// long filter. Nothing reads outside s[0 .. n-1], even for very short lines.

template <typename T>
inline int interpAvg(T a, T b) {
    return (int(a) + int(b) + 1) >> 1;
}

inline int interpClamp(int v, int maxValue) {
    return v < 0 ? 0 : v > maxValue ? maxValue : v;
}

// Four-tap (-1, 9, 9, -1) / 16 at t, with s(j) the j-th sample of the line.
template <typename Get>
inline int fourTapAt(int t, int n, int maxValue, Get s) {
    if (t == n - 1)
        return s(t);
    if (t == 0 || t >= n - 3)
        return (s(t) + s(t + 1) + 1) >> 1;
    return interpClamp((-s(t - 1) + 9 * s(t) + 9 * s(t + 1) - s(t + 2) + 8) >> 4, maxValue);
}

// Six-tap (1, -5, 20, 20, -5, 1) / 32 at t.
template <typename Get>
inline int sixTapAt(int t, int n, int maxValue, Get s) {
    if (t == n - 1)
        return s(t);
    if (t < 2 || t >= n - 4)
        return (s(t) + s(t + 1) + 1) >> 1;
    return interpClamp(
        (s(t - 2) - 5 * s(t - 1) + 20 * s(t) + 20 * s(t + 1) - 5 * s(t + 2) + s(t + 3) + 16) >> 5, maxValue);
}

template <typename Sample>
inline Sample *interpRow(uint8_t *base, int pitch, int y) {
    return reinterpret_cast<Sample *>(base + ptrdiff_t(pitch) * y);
}
template <typename Sample>
inline const Sample *interpRow(const uint8_t *base, int pitch, int y) {
    return reinterpret_cast<const Sample *>(base + ptrdiff_t(pitch) * y);
}

// Bilinear horizontal (or, with rows in place of samples, vertical) line:
// positions [from, n) of one row.
template <typename Sample>
inline void bilinearRowTail(Sample *d, const Sample *s, int from, int n) {
    for (int t = from; t < n - 1; t++)
        d[t] = Sample(interpAvg(s[t], s[t + 1]));
    if (from <= n - 1 && n > 0)
        d[n - 1] = s[n - 1];
}

// Bilinear diagonal of row y < h - 1 from column `from`: four-sample average,
// the last column averages vertically.
template <typename Sample>
inline void bilinearDiagRowTail(Sample *d, const Sample *a, const Sample *b, int from, int w) {
    for (int x = from; x < w - 1; x++)
        d[x] = Sample((a[x] + a[x + 1] + b[x] + b[x + 1] + 2) >> 2);
    if (from <= w - 1 && w > 0)
        d[w - 1] = Sample(interpAvg(a[w - 1], b[w - 1]));
}

template <typename Sample>
inline void sixTapRowTail(Sample *d, const Sample *s, int from, int n, int maxValue) {
    auto get = [s](int j) -> int { return s[j]; };
    for (int t = from; t < n; t++)
        d[t] = Sample(sixTapAt(t, n, maxValue, get));
}

// Vertical six-tap for row y from column `from`.
template <typename Sample>
inline void sixTapColumnTail(Sample *d, const uint8_t *src, int pitch, int y, int h, int from, int w,
                             int maxValue) {
    for (int x = from; x < w; x++) {
        auto get = [&](int j) -> int { return interpRow<Sample>(src, pitch, j)[x]; };
        d[x] = Sample(sixTapAt(y, h, maxValue, get));
    }
}

template <typename Sample>
inline void averageRowTail(Sample *d, const Sample *a, const Sample *b, int from, int w) {
    for (int x = from; x < w; x++)
        d[x] = Sample(interpAvg(a[x], b[x]));
}
