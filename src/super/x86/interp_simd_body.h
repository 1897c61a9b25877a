// Vector bodies of the bilinear, four-tap, six-tap and averaging kernels,
// written once over a small vector trait V (16 or 32 bytes) and the sample
// type. Included inside the anonymous namespace of each instruction-set file,
// after interp_rules.h.
// Each kernel runs whole vectors over the part of a row where every sample
// takes the same rule and reads only what the portable form reads; the row's
// ends go through the shared scalar rules.
//
// V provides: N (bytes per vector), Reg, load, store, zero, set16, set32,
// avg8, avg16, unpackLo8/unpackHi8 and unpackLo16/unpackHi16 (interleave two
// vectors), packus16 (16-bit lanes to bytes, unsigned saturation), packs32
// (32-bit lanes to 16, signed saturation), add16, sub16, mul16, sra16,
// srl16, add32, sra32, madd16 (pairwise 16 x 16 -> 32 products, summed),
// min16 (signed) and xor_; kMaddubs tells whether it has maddubs (pairwise
// unsigned 8 x signed 8 -> 16 products, summed).

// Lane arithmetic of one sample width. The 16-bit long filters work on
// samples less 32768, as signed 16-bit values, so that pairs of taps fit the
// multiply-add: the taps sum to a power of two, so the offset passes through
// the rounding shift exactly and comes back as 32768.
template <class V, typename Sample>
struct Lanes;

template <class V>
struct Lanes<V, uint8_t> {
    using Reg = typename V::Reg;
    static constexpr int kStep = V::N;
    explicit Lanes(int) {}

    [[gnu::always_inline]] static Reg avg(Reg a, Reg b) { return V::avg8(a, b); }

    // (a0 + a1 + b0 + b1 + 2) >> 2 in 16-bit lanes.
    [[gnu::always_inline]] static Reg avg4(Reg a0, Reg a1, Reg b0, Reg b1) {
        const Reg z = V::zero(), two = V::set16(2);
        auto half = [&](auto widen) {
            return V::srl16(V::add16(V::add16(widen(a0), widen(a1)), V::add16(V::add16(widen(b0), widen(b1)), two)),
                            2);
        };
        return V::packus16(half([z](Reg v) { return V::unpackLo8(v, z); }),
                           half([z](Reg v) { return V::unpackHi8(v, z); }));
    }

    // The sums stay within -2550 .. 10726 (six taps) and -510 .. 4598 (four),
    // so signed 16-bit lanes hold them (as they hold every pair of taps of
    // the multiply-add); the unsigned saturation of the final pack is the
    // clamp to 0 .. 255.
    template <typename Half>
    [[gnu::always_inline]] static Reg bothHalves(Half half) {
        return V::packus16(half([](Reg a, Reg b) { return V::unpackLo8(a, b); }),
                           half([](Reg a, Reg b) { return V::unpackHi8(a, b); }));
    }
    // Two byte taps (lo for the first of a pair) in each 16-bit lane.
    [[gnu::always_inline]] static Reg taps(int lo, int hi) { return V::set16(short((hi << 8) | (lo & 0xFF))); }

    [[gnu::always_inline]] Reg sixTap(Reg r0, Reg r1, Reg r2, Reg r3, Reg r4, Reg r5) const {
        if constexpr (V::kMaddubs) {
            return bothHalves([&](auto unpack) {
                Reg sum = V::add16(V::maddubs(unpack(r0, r1), taps(1, -5)), V::maddubs(unpack(r2, r3), taps(20, 20)));
                sum = V::add16(sum, V::maddubs(unpack(r4, r5), taps(-5, 1)));
                return V::sra16(V::add16(sum, V::set16(16)), 5);
            });
        } else {
            const Reg z = V::zero();
            return bothHalves([&](auto unpack) {
                auto widen = [&](Reg v) { return unpack(v, z); };
                const Reg outer = V::add16(widen(r0), widen(r5));
                const Reg neg = V::mul16(V::add16(widen(r1), widen(r4)), 5);
                const Reg pos = V::mul16(V::add16(widen(r2), widen(r3)), 20);
                return V::sra16(V::add16(V::sub16(V::add16(outer, pos), neg), V::set16(16)), 5);
            });
        }
    }

    [[gnu::always_inline]] Reg fourTap(Reg r0, Reg r1, Reg r2, Reg r3) const {
        if constexpr (V::kMaddubs) {
            return bothHalves([&](auto unpack) {
                const Reg sum = V::add16(V::maddubs(unpack(r0, r1), taps(-1, 9)), V::maddubs(unpack(r2, r3), taps(9, -1)));
                return V::sra16(V::add16(sum, V::set16(8)), 4);
            });
        } else {
            const Reg z = V::zero();
            return bothHalves([&](auto unpack) {
                auto widen = [&](Reg v) { return unpack(v, z); };
                const Reg pos = V::mul16(V::add16(widen(r1), widen(r2)), 9);
                return V::sra16(V::add16(V::sub16(pos, V::add16(widen(r0), widen(r3))), V::set16(8)), 4);
            });
        }
    }
};

template <class V>
struct Lanes<V, uint16_t> {
    using Reg = typename V::Reg;
    static constexpr int kStep = V::N / 2;
    Reg ceiling; // the largest sample value, less 32768

    explicit Lanes(int bitsPerSample) : ceiling(V::set16(((1 << bitsPerSample) - 1) - 32768)) {}

    [[gnu::always_inline]] static Reg bias() { return V::set16(-32768); }
    // A pair of 16-bit taps (lo for the first vector of a pair) as one 32-bit lane.
    [[gnu::always_inline]] static Reg taps(int lo, int hi) { return V::set32(int((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo))); }

    [[gnu::always_inline]] static Reg avg(Reg a, Reg b) { return V::avg16(a, b); }

    // Sum of the products of the pairs (a, b) with taps, over both halves:
    // lo holds the lanes of unpackLo16, hi those of unpackHi16.
    struct Sums {
        Reg lo, hi;
    };
    [[gnu::always_inline]] static void addPair(Sums &s, Reg a, Reg b, Reg t) {
        s.lo = V::add32(s.lo, V::madd16(V::unpackLo16(a, b), t));
        s.hi = V::add32(s.hi, V::madd16(V::unpackHi16(a, b), t));
    }
    // (sum + round) >> shift on offset samples, back to samples; the signed
    // pack and the minimum clamp to 0 .. ceiling + 32768.
    template <int Shift>
    [[gnu::always_inline]] Reg finish(Sums s, bool clamp) const {
        const Reg round = V::set32(1 << (Shift - 1));
        Reg v = V::packs32(V::sra32(V::add32(s.lo, round), Shift), V::sra32(V::add32(s.hi, round), Shift));
        if (clamp)
            v = V::min16(v, ceiling);
        return V::xor_(v, bias());
    }

    [[gnu::always_inline]] static Reg avg4(Reg a0, Reg a1, Reg b0, Reg b1) {
        const Reg k = bias(), ones = taps(1, 1);
        Sums s{V::zero(), V::zero()};
        addPair(s, V::xor_(a0, k), V::xor_(a1, k), ones);
        addPair(s, V::xor_(b0, k), V::xor_(b1, k), ones);
        const Reg round = V::set32(2);
        return V::xor_(V::packs32(V::sra32(V::add32(s.lo, round), 2), V::sra32(V::add32(s.hi, round), 2)), k);
    }

    [[gnu::always_inline]] Reg sixTap(Reg r0, Reg r1, Reg r2, Reg r3, Reg r4, Reg r5) const {
        const Reg k = bias();
        Sums s{V::zero(), V::zero()};
        addPair(s, V::xor_(r0, k), V::xor_(r1, k), taps(1, -5));
        addPair(s, V::xor_(r2, k), V::xor_(r3, k), taps(20, 20));
        addPair(s, V::xor_(r4, k), V::xor_(r5, k), taps(-5, 1));
        return finish<5>(s, true);
    }

    [[gnu::always_inline]] Reg fourTap(Reg r0, Reg r1, Reg r2, Reg r3) const {
        const Reg k = bias();
        Sums s{V::zero(), V::zero()};
        addPair(s, V::xor_(r0, k), V::xor_(r1, k), taps(-1, 9));
        addPair(s, V::xor_(r2, k), V::xor_(r3, k), taps(9, -1));
        return finish<4>(s, true);
    }
};

// Runs step(x) for vectors of S outputs over [begin, end), the last one moved
// back to end - S so that it ends the range: it rewrites a few outputs with
// the same values, which is exact as no kernel here writes what it reads.
// Returns where the scalar part starts: end, or begin when the range is
// shorter than one vector.
template <int S, typename Step>
[[gnu::always_inline]] inline int vectorRun(int begin, int end, Step step) {
    if (end - begin < S)
        return begin;
    int x = begin;
    for (; x + S <= end; x += S)
        step(x);
    if (x < end)
        step(end - S);
    return end;
}

template <typename Sample, class V>
[[gnu::always_inline]] inline typename V::Reg loadAt(const Sample *p) {
    return V::load(reinterpret_cast<const uint8_t *>(p));
}
template <typename Sample, class V>
[[gnu::always_inline]] inline void storeAt(Sample *p, typename V::Reg v) {
    V::store(reinterpret_cast<uint8_t *>(p), v);
}

template <class V, typename Sample>
void averageRowV(Sample *d, const Sample *a, const Sample *b, int width) {
    const int x = vectorRun<Lanes<V, Sample>::kStep>(0, width, [&](int x) __attribute__((always_inline)) {
        storeAt<Sample, V>(d + x, Lanes<V, Sample>::avg(loadAt<Sample, V>(a + x), loadAt<Sample, V>(b + x)));
    });
    averageRowTail(d, a, b, x, width);
}

template <class V, typename Sample>
void bilinearHorizontalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int, int, int rowBegin,
                         int rowEnd) {
    using L = Lanes<V, Sample>;
    for (int y = rowBegin; y < rowEnd; y++) {
        const Sample *s = interpRow<Sample>(src, pitch, y);
        Sample *d = interpRow<Sample>(dst, pitch, y);
        const int x = vectorRun<L::kStep>(0, width - 1, [&](int x) __attribute__((always_inline)) {
            storeAt<Sample, V>(d + x, L::avg(loadAt<Sample, V>(s + x), loadAt<Sample, V>(s + x + 1)));
        });
        bilinearRowTail(d, s, x, width);
    }
}

template <class V, typename Sample>
void bilinearVerticalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int, int rowBegin,
                       int rowEnd) {
    for (int y = rowBegin; y < rowEnd; y++) {
        if (y + 1 < height)
            averageRowV<V>(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y),
                           interpRow<Sample>(src, pitch, y + 1), width);
        else
            std::memcpy(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src, pitch, y),
                        size_t(width) * sizeof(Sample));
    }
}

template <class V, typename Sample>
void bilinearDiagonalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int bits, int rowBegin,
                       int rowEnd) {
    using L = Lanes<V, Sample>;
    // The last row of the plane has no row below: the horizontal rule.
    const int diagonalEnd = std::min(rowEnd, height - 1);
    for (int y = rowBegin; y < diagonalEnd; y++) {
        const Sample *a = interpRow<Sample>(src, pitch, y);
        const Sample *b = interpRow<Sample>(src, pitch, y + 1);
        Sample *d = interpRow<Sample>(dst, pitch, y);
        const int x = vectorRun<L::kStep>(0, width - 1, [&](int x) __attribute__((always_inline)) {
            storeAt<Sample, V>(d + x, L::avg4(loadAt<Sample, V>(a + x), loadAt<Sample, V>(a + x + 1),
                                              loadAt<Sample, V>(b + x), loadAt<Sample, V>(b + x + 1)));
        });
        bilinearDiagRowTail(d, a, b, x, width);
    }
    if (rowEnd == height && rowBegin < rowEnd)
        bilinearHorizontalV<V, Sample>(dst, src, pitch, width, height, bits, height - 1, height);
}

// The four-tap and six-tap filters at one position, from at(j), the vector
// of samples j places after it (j from 1 - Taps / 2 to Taps / 2).
template <int Taps, class V, typename Sample, typename At>
[[gnu::always_inline]] inline typename V::Reg longTapV(const Lanes<V, Sample> &lanes, At at) {
    if constexpr (Taps == 4)
        return lanes.fourTap(at(-1), at(0), at(1), at(2));
    else
        return lanes.sixTap(at(-2), at(-1), at(0), at(1), at(2), at(3));
}

template <int Taps, typename Get>
inline int longTapAt(int t, int n, int maxValue, Get s) {
    if constexpr (Taps == 4)
        return fourTapAt(t, n, maxValue, s);
    else
        return sixTapAt(t, n, maxValue, s);
}

// The long filter reads Taps / 2 - 1 samples before a position and Taps / 2
// after it; the positions nearer an edge are averages or copies.
template <int Taps, class V, typename Sample>
void longFilterHorizontalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int, int bits, int rowBegin,
                           int rowEnd) {
    constexpr int before = Taps / 2 - 1;
    const Lanes<V, Sample> lanes(bits);
    constexpr int S = Lanes<V, Sample>::kStep;
    const int maxValue = (1 << bits) - 1;
    for (int y = rowBegin; y < rowEnd; y++) {
        const Sample *s = interpRow<Sample>(src, pitch, y);
        Sample *d = interpRow<Sample>(dst, pitch, y);
        auto get = [s](int j) -> int { return s[j]; };
        int x = 0;
        for (; x < before && x < width; x++)
            d[x] = Sample(longTapAt<Taps>(x, width, maxValue, get));
        // The long filter covers before .. width - Taps / 2 - 2; a vector at x
        // reads x - before .. x + S + Taps / 2 - 1.
        x = vectorRun<S>(x, width - Taps / 2 - 1, [&](int x) __attribute__((always_inline)) {
            storeAt<Sample, V>(d + x, longTapV<Taps>(lanes, [&](int j) __attribute__((always_inline)) {
                                   return loadAt<Sample, V>(s + x + j);
                               }));
        });
        // The scalar rule decides per position, so restarting at x is exact.
        for (; x < width; x++)
            d[x] = Sample(longTapAt<Taps>(x, width, maxValue, get));
    }
}

template <int Taps, class V, typename Sample>
void longFilterVerticalV(uint8_t *dst, const uint8_t *src, int pitch, int width, int height, int bits,
                         int rowBegin, int rowEnd) {
    constexpr int before = Taps / 2 - 1;
    const Lanes<V, Sample> lanes(bits);
    constexpr int S = Lanes<V, Sample>::kStep;
    const int maxValue = (1 << bits) - 1;
    for (int y = rowBegin; y < rowEnd; y++) {
        Sample *d = interpRow<Sample>(dst, pitch, y);
        const Sample *s = interpRow<Sample>(src, pitch, y);
        if (y == height - 1) {
            std::memcpy(d, s, size_t(width) * sizeof(Sample));
        } else if (y < before || y >= height - Taps / 2 - 1) {
            averageRowV<V>(d, s, interpRow<Sample>(src, pitch, y + 1), width);
        } else {
            const int x = vectorRun<S>(0, width, [&](int x) __attribute__((always_inline)) {
                storeAt<Sample, V>(d + x, longTapV<Taps>(lanes, [&](int j) __attribute__((always_inline)) {
                                       return loadAt<Sample, V>(interpRow<Sample>(src, pitch, y + j) + x);
                                   }));
            });
            longFilterColumnRow<Taps, Sample>(d, src, pitch, y, height, x, width, maxValue);
        }
    }
}

template <class V, typename Sample>
void averagePlanesV(uint8_t *dst, const uint8_t *src1, const uint8_t *src2, int pitch, int width, int height) {
    for (int y = 0; y < height; y++)
        averageRowV<V>(interpRow<Sample>(dst, pitch, y), interpRow<Sample>(src1, pitch, y),
                       interpRow<Sample>(src2, pitch, y), width);
}

// Every kernel of one form, in the layout of InterpolationTable.
template <class V>
constexpr InterpolationTable interpolationTableOf() {
    InterpolationTable t{};
    t.families[0][0] = {bilinearHorizontalV<V, uint8_t>, bilinearVerticalV<V, uint8_t>, bilinearDiagonalV<V, uint8_t>};
    t.families[0][1] = {bilinearHorizontalV<V, uint16_t>, bilinearVerticalV<V, uint16_t>,
                        bilinearDiagonalV<V, uint16_t>};
    t.families[1][0] = {longFilterHorizontalV<4, V, uint8_t>, longFilterVerticalV<4, V, uint8_t>, nullptr};
    t.families[1][1] = {longFilterHorizontalV<4, V, uint16_t>, longFilterVerticalV<4, V, uint16_t>, nullptr};
    t.families[2][0] = {longFilterHorizontalV<6, V, uint8_t>, longFilterVerticalV<6, V, uint8_t>, nullptr};
    t.families[2][1] = {longFilterHorizontalV<6, V, uint16_t>, longFilterVerticalV<6, V, uint16_t>, nullptr};
    t.average[0] = averagePlanesV<V, uint8_t>;
    t.average[1] = averagePlanesV<V, uint16_t>;
    return t;
}
