// Vector bodies of the 8-bit bilinear, six-tap and averaging kernels, written
// once over a small vector trait V (16 or 32 bytes). Included inside the
// anonymous namespace of each instruction-set file, after interp_rules.h.
// Each kernel runs whole vectors over the part of a row where every sample
// takes the same rule and reads only what the portable form reads; the row's
// ends go through the shared scalar rules.
//
// V provides: N (bytes per vector), Reg, load, store, avg (bytes, rounding
// up), widenLo/widenHi (bytes to 16-bit lanes), narrow (16-bit lanes to
// bytes with unsigned saturation), add16, sub16, mul16 (by constant),
// set16, sra16 and srl16.

template <class V>
void bilinearHorizontalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int) {
    for (int y = 0; y < height; y++) {
        const uint8_t *s = src + ptrdiff_t(pitch) * y;
        uint8_t *d = dst + ptrdiff_t(pitch) * y;
        int x = 0;
        for (; x + V::N <= width - 1; x += V::N)
            V::store(d + x, V::avg(V::load(s + x), V::load(s + x + 1)));
        bilinearRowTail(d, s, x, width);
    }
}

template <class V>
void averageRowV(uint8_t *d, const uint8_t *a, const uint8_t *b, int width) {
    int x = 0;
    for (; x + V::N <= width; x += V::N)
        V::store(d + x, V::avg(V::load(a + x), V::load(b + x)));
    averageRowTail(d, a, b, x, width);
}

template <class V>
void bilinearVerticalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int) {
    for (int y = 0; y + 1 < height; y++)
        averageRowV<V>(dst + ptrdiff_t(pitch) * y, src + ptrdiff_t(pitch) * y, src + ptrdiff_t(pitch) * (y + 1),
                       width);
    if (height > 0)
        std::memcpy(dst + ptrdiff_t(pitch) * (height - 1), src + ptrdiff_t(pitch) * (height - 1), size_t(width));
}

template <class V>
void bilinearDiagonalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int bits) {
    const typename V::Reg two = V::set16(2);
    for (int y = 0; y + 1 < height; y++) {
        const uint8_t *a = src + ptrdiff_t(pitch) * y;
        const uint8_t *b = a + pitch;
        uint8_t *d = dst + ptrdiff_t(pitch) * y;
        int x = 0;
        for (; x + V::N <= width - 1; x += V::N) {
            const typename V::Reg a0 = V::load(a + x), a1 = V::load(a + x + 1);
            const typename V::Reg b0 = V::load(b + x), b1 = V::load(b + x + 1);
            auto sum = [&](auto widen) {
                return V::srl16(V::add16(V::add16(widen(a0), widen(a1)), V::add16(V::add16(widen(b0), widen(b1)), two)),
                                2);
            };
            V::store(d + x, V::narrow(sum([](auto v) { return V::widenLo(v); }),
                                      sum([](auto v) { return V::widenHi(v); })));
        }
        bilinearDiagRowTail(d, a, b, x, width);
    }
    if (height > 0)
        bilinearHorizontalV<V>(dst + ptrdiff_t(pitch) * (height - 1), src + ptrdiff_t(pitch) * (height - 1), pitch,
                               width, 1, bits);
}

// (v0 + v5) - 5 (v1 + v4) + 20 (v2 + v3) + 16, arithmetic shift by 5, in
// signed 16-bit lanes (the sum stays within -2550 .. 10726).
template <class V>
typename V::Reg sixTapLanes(typename V::Reg v0, typename V::Reg v1, typename V::Reg v2, typename V::Reg v3,
                            typename V::Reg v4, typename V::Reg v5) {
    const typename V::Reg outer = V::add16(v0, v5);
    const typename V::Reg neg = V::mul16(V::add16(v1, v4), 5);
    const typename V::Reg pos = V::mul16(V::add16(v2, v3), 20);
    return V::sra16(V::add16(V::sub16(V::add16(outer, pos), neg), V::set16(16)), 5);
}

template <class V>
typename V::Reg sixTapBytes(typename V::Reg r0, typename V::Reg r1, typename V::Reg r2, typename V::Reg r3,
                            typename V::Reg r4, typename V::Reg r5) {
    const typename V::Reg lo =
        sixTapLanes<V>(V::widenLo(r0), V::widenLo(r1), V::widenLo(r2), V::widenLo(r3), V::widenLo(r4), V::widenLo(r5));
    const typename V::Reg hi =
        sixTapLanes<V>(V::widenHi(r0), V::widenHi(r1), V::widenHi(r2), V::widenHi(r3), V::widenHi(r4), V::widenHi(r5));
    return V::narrow(lo, hi); // the saturation is the clamp to 0 .. 255
}

template <class V>
void sixTapHorizontalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int) {
    for (int y = 0; y < height; y++) {
        const uint8_t *s = src + ptrdiff_t(pitch) * y;
        uint8_t *d = dst + ptrdiff_t(pitch) * y;
        auto get = [s](int j) -> int { return s[j]; };
        int x = 0;
        for (; x < 2 && x < width; x++)
            d[x] = uint8_t(sixTapAt(x, width, 255, get));
        // The long filter covers 2 .. width - 5; a vector at x reads x - 2 .. x + N + 2.
        for (; x + V::N <= width - 4; x += V::N)
            V::store(d + x, sixTapBytes<V>(V::load(s + x - 2), V::load(s + x - 1), V::load(s + x), V::load(s + x + 1),
                                           V::load(s + x + 2), V::load(s + x + 3)));
        // The scalar rule decides per position, so restarting at x is exact.
        for (; x < width; x++)
            d[x] = uint8_t(sixTapAt(x, width, 255, get));
    }
}

template <class V>
void sixTapVerticalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int) {
    for (int y = 0; y < height; y++) {
        uint8_t *d = dst + ptrdiff_t(pitch) * y;
        const uint8_t *s = src + ptrdiff_t(pitch) * y;
        if (y == height - 1) {
            std::memcpy(d, s, size_t(width));
        } else if (y < 2 || y >= height - 4) {
            averageRowV<V>(d, s, s + pitch, width);
        } else {
            int x = 0;
            for (; x + V::N <= width; x += V::N)
                V::store(d + x, sixTapBytes<V>(V::load(s + x - 2 * ptrdiff_t(pitch)), V::load(s + x - pitch),
                                               V::load(s + x), V::load(s + x + pitch),
                                               V::load(s + x + 2 * ptrdiff_t(pitch)),
                                               V::load(s + x + 3 * ptrdiff_t(pitch))));
            sixTapColumnTail<uint8_t>(d, src, pitch, y, height, x, width, 255);
        }
    }
}

template <class V>
void averagePlanesV(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width, int height) {
    for (int y = 0; y < height; y++)
        averageRowV<V>(dst + ptrdiff_t(pitch) * y, src1 + ptrdiff_t(pitch) * y, src2 + ptrdiff_t(pitch) * y, width);
}
