// Vector bodies of the rows of the 2 x 2 average (rfilter 0) and of the inner
// values of the separable reductions (rfilter 1 to 4), written once over a vector trait V (16 or 32 bytes) and the sample
// type. Included inside the anonymous namespace of each instruction-set file.
//
// 8-bit sums stay below 16352 and are made in 16-bit lanes (no pair of taps
// reaches the saturation of the multiply-add). 16-bit ones are
// made on samples less 32768, as signed 16-bit values, with pairwise
// multiply-adds into 32-bit lanes: the taps sum to a power of two, so the
// offset passes through the rounding shift exactly. No reduction exceeds its
// largest input, so no clamp is needed.
//
// V provides: N, Reg, load, store, zero, set16, set32, unpackLo8/Hi8,
// unpackLo16/Hi16, packus16, packs32, and16, add16, mul16, srl16, add32,
// sra32, madd16, xor_, kMaddubs and, where it is set, maddubs (pairwise
// unsigned 8 x signed 8 -> 16 products, summed), storeNarrowed (the bytes of the 16-bit lanes of one
// vector, N / 2 of them, in order) and inOrder (the 16-bit lanes of
// packs32(a, b) put in the order a then b, for a and b in sample order).

// Taps of rfilter 1 to 4 as six weights of rows (or columns) 2k - 2 .. 2k + 3,
// and the shift that divides by their sum.
struct ReduceTapSet {
    int c[6];
    int shift;
};
inline constexpr ReduceTapSet kReduceTapSets[4] = {
    {{0, 1, 2, 1, 0, 0}, 2},
    {{0, 1, 3, 3, 1, 0}, 3},
    {{1, 9, 22, 22, 9, 1}, 6},
    {{1, 5, 10, 10, 5, 1}, 5},
};
template <int RFilter>
struct ReduceTaps {
    static constexpr const int (&c)[6] = kReduceTapSets[RFilter - 1].c;
    static constexpr int shift = kReduceTapSets[RFilter - 1].shift;
};

// sum + c v in 16-bit lanes, nothing for a zero tap.
template <class V, int C>
[[gnu::always_inline]] inline typename V::Reg addTap(typename V::Reg sum, typename V::Reg v) {
    if constexpr (C == 0)
        return sum;
    else if constexpr (C == 1)
        return V::add16(sum, v);
    else
        return V::add16(sum, V::mul16(v, C));
}

// (sum of c[j] v[j] + half) >> shift in 16-bit lanes (8-bit samples, widened).
template <class V, int RFilter>
[[gnu::always_inline]] inline typename V::Reg weighted16(typename V::Reg v0, typename V::Reg v1, typename V::Reg v2,
                                                         typename V::Reg v3, typename V::Reg v4, typename V::Reg v5) {
    using T = ReduceTaps<RFilter>;
    typename V::Reg sum = V::set16(1 << (T::shift - 1));
    sum = addTap<V, T::c[0]>(sum, v0);
    sum = addTap<V, T::c[1]>(sum, v1);
    sum = addTap<V, T::c[2]>(sum, v2);
    sum = addTap<V, T::c[3]>(sum, v3);
    sum = addTap<V, T::c[4]>(sum, v4);
    sum = addTap<V, T::c[5]>(sum, v5);
    return V::srl16(sum, T::shift);
}

// A pair of 16-bit taps (lo for the first of a pair) as one 32-bit lane.
template <class V>
[[gnu::always_inline]] inline typename V::Reg tapPair(int lo, int hi) {
    return V::set32(int((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo)));
}

// Two byte taps (lo for the first of a pair) in each 16-bit lane.
template <class V>
[[gnu::always_inline]] inline typename V::Reg byteTaps(int lo, int hi) {
    return V::set16(short((hi << 8) | (lo & 0xFF)));
}

template <class V>
[[gnu::always_inline]] inline typename V::Reg offsetSamples(typename V::Reg v) {
    return V::xor_(v, V::set16(-32768));
}

// The rounded shift of two 32-bit sums of offset samples, back to samples.
template <class V, int RFilter>
[[gnu::always_inline]] inline typename V::Reg finish32(typename V::Reg lo, typename V::Reg hi) {
    constexpr int shift = ReduceTaps<RFilter>::shift;
    const typename V::Reg half = V::set32(1 << (shift - 1));
    return V::packs32(V::sra32(V::add32(lo, half), shift), V::sra32(V::add32(hi, half), shift));
}

// Vertical pass of inner row y: t[i] from column i of source rows 2y - 2 ..
// 2y + 3, those of non-zero taps only. Returns how many it made.
template <class V, typename Sample, int RFilter>
int reduceVerticalRowV(uint8_t *t, const uint8_t *src, int srcPitch, int y, int count) {
    using Reg = typename V::Reg;
    using T = ReduceTaps<RFilter>;
    constexpr int S = V::N / int(sizeof(Sample));
    const uint8_t *r0 = src + ptrdiff_t(srcPitch) * (2 * y - 2);
    const ptrdiff_t pitch = srcPitch;
    int i = 0;
    for (; i + S <= count; i += S) {
        const uint8_t *p = r0 + ptrdiff_t(i) * ptrdiff_t(sizeof(Sample));
        // Rows 2y - 2 and 2y + 3 only where their taps are not zero.
        auto row = [&](int r) { return (T::c[r] == 0) ? V::zero() : V::load(p + pitch * r); };
        const Reg v0 = row(0), v1 = row(1), v2 = row(2), v3 = row(3), v4 = row(4), v5 = row(5);
        // pair(a, b, ca, cb) over the rows in pairs; rfilter 2's taps start a
        // row later, so its pairs do too.
        auto eachPair = [&](auto &pair) __attribute__((always_inline)) {
            if constexpr (RFilter == 2) {
                pair(v1, v2, T::c[1], T::c[2]);
                pair(v3, v4, T::c[3], T::c[4]);
            } else {
                pair(v0, v1, T::c[0], T::c[1]);
                pair(v2, v3, T::c[2], T::c[3]);
                pair(v4, v5, T::c[4], T::c[5]);
            }
        };
        Reg out;
        if constexpr (sizeof(Sample) == 1 && V::kMaddubs) {
            auto half = [&](auto unpack) {
                typename V::Reg sum = V::set16(1 << (T::shift - 1));
                auto pair = [&](Reg a, Reg b, int ca, int cb) {
                    if (ca != 0 || cb != 0)
                        sum = V::add16(sum, V::maddubs(unpack(a, b), byteTaps<V>(ca, cb)));
                };
                eachPair(pair);
                return V::srl16(sum, T::shift);
            };
            out = V::packus16(half([](Reg a, Reg b) { return V::unpackLo8(a, b); }),
                              half([](Reg a, Reg b) { return V::unpackHi8(a, b); }));
        } else if constexpr (sizeof(Sample) == 1) {
            const Reg z = V::zero();
            const Reg lo = weighted16<V, RFilter>(V::unpackLo8(v0, z), V::unpackLo8(v1, z), V::unpackLo8(v2, z),
                                                  V::unpackLo8(v3, z), V::unpackLo8(v4, z), V::unpackLo8(v5, z));
            const Reg hi = weighted16<V, RFilter>(V::unpackHi8(v0, z), V::unpackHi8(v1, z), V::unpackHi8(v2, z),
                                                  V::unpackHi8(v3, z), V::unpackHi8(v4, z), V::unpackHi8(v5, z));
            out = V::packus16(lo, hi);
        } else {
            Reg lo = V::zero(), hi = V::zero();
            auto pair = [&](Reg a, Reg b, int ca, int cb) {
                if (ca == 0 && cb == 0)
                    return;
                a = offsetSamples<V>(a);
                b = offsetSamples<V>(b);
                const Reg taps = tapPair<V>(ca, cb);
                lo = V::add32(lo, V::madd16(V::unpackLo16(a, b), taps));
                hi = V::add32(hi, V::madd16(V::unpackHi16(a, b), taps));
            };
            eachPair(pair);
            out = offsetSamples<V>(finish32<V, RFilter>(lo, hi));
        }
        V::store(t + ptrdiff_t(i) * ptrdiff_t(sizeof(Sample)), out);
    }
    return i;
}

// Horizontal pass in place over the vertical-pass values t: inner outputs
// from x = 1, a vector of them at a time, each reading t(2x - 2) ..
// t(2x + 3), all loaded before the store, which lands left of every later
// read. Returns the first x it did not make (at most width - 1).
template <class V, typename Sample, int RFilter>
int reduceHorizontalRowV(uint8_t *row, int width) {
    using Reg = typename V::Reg;
    Sample *t = reinterpret_cast<Sample *>(row);
    auto load = [](const Sample *p) { return V::load(reinterpret_cast<const uint8_t *>(p)); };
    int x = 1;
    if constexpr (sizeof(Sample) == 1 && V::kMaddubs) {
        using T = ReduceTaps<RFilter>;
        constexpr int S = V::N / 2; // outputs per step
        // Each 16-bit lane of a load is one pair of taps of one output.
        for (; x + S <= width - 1; x += S) {
            typename V::Reg sum = V::set16(1 << (T::shift - 1));
            if constexpr (T::c[0] != 0 || T::c[1] != 0)
                sum = V::add16(sum, V::maddubs(load(t + 2 * x - 2), byteTaps<V>(T::c[0], T::c[1])));
            sum = V::add16(sum, V::maddubs(load(t + 2 * x), byteTaps<V>(T::c[2], T::c[3])));
            if constexpr (T::c[4] != 0 || T::c[5] != 0)
                sum = V::add16(sum, V::maddubs(load(t + 2 * x + 2), byteTaps<V>(T::c[4], T::c[5])));
            V::storeNarrowed(row + x, V::srl16(sum, T::shift));
        }
    } else if constexpr (sizeof(Sample) == 1) {
        constexpr int S = V::N / 2; // outputs per step
        const Reg lowBytes = V::set16(0x00FF);
        for (; x + S <= width - 1; x += S) {
            const Reg a = load(t + 2 * x - 2), b = load(t + 2 * x), c = load(t + 2 * x + 2);
            V::storeNarrowed(row + x, weighted16<V, RFilter>(V::and16(a, lowBytes), V::srl16(a, 8),
                                                             V::and16(b, lowBytes), V::srl16(b, 8),
                                                             V::and16(c, lowBytes), V::srl16(c, 8)));
        }
    } else {
        using T = ReduceTaps<RFilter>;
        constexpr int S = V::N / 2; // outputs per step, in two halves
        const Reg taps[3] = {tapPair<V>(T::c[0], T::c[1]), tapPair<V>(T::c[2], T::c[3]),
                             tapPair<V>(T::c[4], T::c[5])};
        // Outputs x .. x + S/2 - 1: each lane pair of a load is one pair of taps.
        auto half = [&](const Sample *p) {
            Reg sum = V::madd16(offsetSamples<V>(load(p)), taps[0]);
            sum = V::add32(sum, V::madd16(offsetSamples<V>(load(p + 2)), taps[1]));
            return V::add32(sum, V::madd16(offsetSamples<V>(load(p + 4)), taps[2]));
        };
        for (; x + S <= width - 1; x += S) {
            const Reg lo = half(t + 2 * x - 2), hi = half(t + 2 * x - 2 + S);
            V::store(row + 2 * ptrdiff_t(x), offsetSamples<V>(V::inOrder(finish32<V, RFilter>(lo, hi))));
        }
    }
    return x;
}

// rfilter 0: d[x] = (a[2x] + a[2x + 1] + b[2x] + b[2x + 1] + 2) >> 2 for a
// leading run of x < width; returns its length.
template <class V, typename Sample>
int reduceBoxRowV(uint8_t *dst, const uint8_t *top, const uint8_t *bottom, int width) {
    using Reg = typename V::Reg;
    constexpr int S = V::N / 2; // outputs per step
    const Sample *a = reinterpret_cast<const Sample *>(top);
    const Sample *b = reinterpret_cast<const Sample *>(bottom);
    auto load = [](const Sample *p) { return V::load(reinterpret_cast<const uint8_t *>(p)); };
    int x = 0;
    for (; x + S <= width; x += S) {
        if constexpr (sizeof(Sample) == 1 && V::kMaddubs) {
            const Reg ones = byteTaps<V>(1, 1);
            const Reg sum = V::add16(V::add16(V::maddubs(load(a + 2 * x), ones), V::maddubs(load(b + 2 * x), ones)),
                                     V::set16(2));
            V::storeNarrowed(dst + x, V::srl16(sum, 2));
        } else if constexpr (sizeof(Sample) == 1) {
            const Reg lowBytes = V::set16(0x00FF);
            const Reg va = load(a + 2 * x), vb = load(b + 2 * x);
            const Reg sum = V::add16(V::add16(V::and16(va, lowBytes), V::srl16(va, 8)),
                                     V::add16(V::add16(V::and16(vb, lowBytes), V::srl16(vb, 8)), V::set16(2)));
            V::storeNarrowed(dst + x, V::srl16(sum, 2));
        } else {
            // Four offset samples sum to the sum less 131072, a multiple of 4.
            const Reg ones = tapPair<V>(1, 1);
            auto half = [&](int at) {
                return V::add32(V::madd16(offsetSamples<V>(load(a + at)), ones),
                                V::madd16(offsetSamples<V>(load(b + at)), ones));
            };
            const Reg lo = half(2 * x), hi = half(2 * x + S);
            const Reg round = V::set32(2);
            const Reg packed = V::packs32(V::sra32(V::add32(lo, round), 2), V::sra32(V::add32(hi, round), 2));
            V::store(dst + 2 * ptrdiff_t(x), offsetSamples<V>(V::inOrder(packed)));
        }
    }
    return x;
}

// The vector paths of one form, in the layout of ReduceRowTable.
template <class V>
constexpr ReduceRowTable reduceRowTableOf() {
    ReduceRowTable table{};
    table.rows[0][0] = {reduceVerticalRowV<V, uint8_t, 1>, reduceHorizontalRowV<V, uint8_t, 1>};
    table.rows[1][0] = {reduceVerticalRowV<V, uint8_t, 2>, reduceHorizontalRowV<V, uint8_t, 2>};
    table.rows[2][0] = {reduceVerticalRowV<V, uint8_t, 3>, reduceHorizontalRowV<V, uint8_t, 3>};
    table.rows[3][0] = {reduceVerticalRowV<V, uint8_t, 4>, reduceHorizontalRowV<V, uint8_t, 4>};
    table.rows[0][1] = {reduceVerticalRowV<V, uint16_t, 1>, reduceHorizontalRowV<V, uint16_t, 1>};
    table.rows[1][1] = {reduceVerticalRowV<V, uint16_t, 2>, reduceHorizontalRowV<V, uint16_t, 2>};
    table.rows[2][1] = {reduceVerticalRowV<V, uint16_t, 3>, reduceHorizontalRowV<V, uint16_t, 3>};
    table.rows[3][1] = {reduceVerticalRowV<V, uint16_t, 4>, reduceHorizontalRowV<V, uint16_t, 4>};
    table.box[0] = reduceBoxRowV<V, uint8_t>;
    table.box[1] = reduceBoxRowV<V, uint16_t>;
    return table;
}
