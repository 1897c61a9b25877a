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

// Long-filter lines: the rule of each position decided once per range, so
// that the loops over samples carry no branches.
// taps: 4 (first long position 1, last n - 4) or 6 (first 2, last n - 5).
template <int Taps, typename Sample, typename LongAt>
inline void longFilterLine(Sample *d, const Sample *s, int from, int n, LongAt longAt) {
    constexpr int head = Taps == 4 ? 1 : 2;
    const int tailStart = Taps == 4 ? n - 3 : n - 4;
    const int last = n - 1;
    auto averages = [&](int begin, int end) {
        for (int t = begin < from ? from : begin; t < end; t++)
            d[t] = Sample(interpAvg(s[t], s[t + 1]));
    };
    averages(0, head < last ? head : last);
    for (int t = head < from ? from : head; t < tailStart; t++)
        d[t] = Sample(longAt(t));
    averages(tailStart > head ? tailStart : head, last);
    if (last >= from && n > 0)
        d[last] = s[last];
}

template <typename Sample>
inline void sixTapRowTail(Sample *d, const Sample *s, int from, int n, int maxValue) {
    longFilterLine<6>(d, s, from, n, [s, maxValue](int t) {
        return interpClamp(
            (s[t - 2] - 5 * s[t - 1] + 20 * s[t] + 20 * s[t + 1] - 5 * s[t + 2] + s[t + 3] + 16) >> 5, maxValue);
    });
}

template <typename Sample>
inline void fourTapRowTail(Sample *d, const Sample *s, int from, int n, int maxValue) {
    longFilterLine<4>(d, s, from, n, [s, maxValue](int t) {
        return interpClamp((-s[t - 1] + 9 * s[t] + 9 * s[t + 1] - s[t + 2] + 8) >> 4, maxValue);
    });
}

// Vertical long filter for row y of h, columns [from, w): the row's rule is
// the rule of position y along the column.
template <int Taps, typename Sample>
inline void longFilterColumnRow(Sample *d, const uint8_t *src, int pitch, int y, int h, int from, int w,
                                int maxValue) {
    const Sample *s0 = interpRow<Sample>(src, pitch, y);
    if (y == h - 1) {
        for (int x = from; x < w; x++)
            d[x] = s0[x];
        return;
    }
    const Sample *s1 = interpRow<Sample>(src, pitch, y + 1);
    const bool average = Taps == 4 ? (y < 1 || y >= h - 3) : (y < 2 || y >= h - 4);
    if (average) {
        for (int x = from; x < w; x++)
            d[x] = Sample(interpAvg(s0[x], s1[x]));
        return;
    }
    const Sample *m1 = interpRow<Sample>(src, pitch, y - 1);
    const Sample *p2 = interpRow<Sample>(src, pitch, y + 2);
    if constexpr (Taps == 4) {
        for (int x = from; x < w; x++)
            d[x] = Sample(interpClamp((-m1[x] + 9 * s0[x] + 9 * s1[x] - p2[x] + 8) >> 4, maxValue));
    } else {
        const Sample *m2 = interpRow<Sample>(src, pitch, y - 2);
        const Sample *p3 = interpRow<Sample>(src, pitch, y + 3);
        for (int x = from; x < w; x++)
            d[x] = Sample(interpClamp(
                (m2[x] - 5 * m1[x] + 20 * s0[x] + 20 * s1[x] - 5 * p2[x] + p3[x] + 16) >> 5, maxValue));
    }
}

template <typename Sample>
inline void averageRowTail(Sample *d, const Sample *a, const Sample *b, int from, int w) {
    for (int x = from; x < w; x++)
        d[x] = Sample(interpAvg(a[x], b[x]));
}
