// The block search shared by every cost mode: candidate evaluation, the
// search patterns, the per-block flow and the level drivers. Each is a
// template on the cost policy (block preparation and luma cost of one dct
// mode) and on pel (the addressing of the reference block); a mode's file
// instantiates the drivers for pel 1, 2 and 4.
//
// A cost policy provides:
//   static constexpr int32_t dctMode;
//   static void prepareBlock(BlockSearchPlane &plane);   // once per block
//   static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t x, int32_t y);
// (x, y) is the candidate that ref belongs to; plain costs ignore it.
// A policy whose luma cost depends on nothing but the candidate once the
// block is prepared may also declare
//   static constexpr bool reusesPrices = true;
// and then a start candidate (zero vector, global and neighbour predictors)
// whose vector the block has already priced reuses that price. (Pattern
// points rarely repeat one: they are always priced.)
//
// A policy whose cost has a floor known before its dearest part may also
// declare
//   static constexpr bool floorsCost = true;
//   template <class Rejects>
//   static int64_t lumaCostUnless(BlockSearchPlane &, const uint8_t *ref, int32_t x, int32_t y, const Rejects &);
// which returns the cost, or a floor of it that rejects(floor) already
// turns down; search-step candidates then skip the dear part where their
// floor alone fails them.
//
// A policy whose luma cost is exactly the plane's SAD kernel on the source
// block (nothing prepared, nothing added) may declare
//   static constexpr bool lumaIsSad = true;
// and the patterns then price up to four points of a step in one call of
// the plane's multi-block SAD kernels before taking them in their order.
//
// A mode whose uneven multi-hexagon search tries each vertical cross pair
// below the centre first declares
//   static constexpr bool umhCrossDownFirst = true;
//
// Adding a cost mode: a file search/cost_<mode>.cpp defines the policy and
// instantiates its drivers with QN_INSTANTIATE_LEVEL_DRIVERS (as
// cost_sad.cpp does), and level_tables.cpp gets the mode's row.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "analysis/block_search_pyramid.h"
#include "super/super_frame.h"

namespace qn {

// Bounds are half-open: min <= v < max.
inline bool isVectorInRange(const BlockSearchPlane &plane, int32_t x, int32_t y) {
    return plane.minVx <= x && plane.minVy <= y && x < plane.maxVx && y < plane.maxVy;
}
// Wide form for pattern points, whose offsets can leave the int32 range.
inline bool isVectorInRange64(const BlockSearchPlane &plane, int64_t x, int64_t y) {
    return plane.minVx <= x && plane.minVy <= y && x < plane.maxVx && y < plane.maxVy;
}

// True when the bounds hold a vector. They hold none on a level whose plane,
// with the padding the level may use, is no wider or no taller than the
// block: the half-open bounds then leave out even the block's own position.
inline bool boundsHoldVectors(const BlockSearchPlane &plane) {
    return plane.minVx < plane.maxVx && plane.minVy < plane.maxVy;
}

// x first, then y; sad unchanged. Only into bounds that hold a vector: into
// empty ones the upper bound would win and the vector leave the plane.
inline void clampVector(const BlockSearchPlane &plane, BlockVector &v) {
    v.x = std::min(std::max(v.x, plane.minVx), plane.maxVx - 1);
    v.y = std::min(std::max(v.y, plane.minVy), plane.maxVy - 1);
}

inline int32_t medianOfThree(int32_t a, int32_t b, int32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

inline BlockVector clampedVector(const BlockSearchPlane &plane, BlockVector v) {
    clampVector(plane, v);
    return v;
}

// Neighbour predictors, the coarsest level's predictor and the block's
// lambda (shared by every cost mode). Inline: it runs once per block, beside
// the start candidates that read what it writes.
inline void collectPredictors(BlockSearchPlane &plane) {
    const BlockVector *v = plane.vectors.data();
    const int32_t bx = plane.blocksX, bi = plane.blockIndex;

    BlockVector previous = plane.zeroVector;
    if (plane.scanDir == 1 && plane.column >= 1)
        previous = v[bi - 1];
    else if (plane.scanDir == -1 && plane.column < bx - 1)
        previous = v[bi + 1];
    plane.predictors[1] = clampedVector(plane, previous);

    plane.predictors[2] = clampedVector(plane, plane.row == 0 ? plane.zeroVector : v[bi - bx]);

    // One column ahead in the scan direction: the row below (its coarse
    // prediction), or the row above on the last row.
    BlockVector diagonal = plane.zeroVector;
    const int32_t ahead = plane.column + plane.scanDir;
    if (plane.blocksY > 1 && ahead >= 0 && ahead < bx) {
        if (plane.row < plane.blocksY - 1)
            diagonal = v[bi + bx + plane.scanDir];
        else
            diagonal = v[bi - bx + plane.scanDir];
    }
    plane.predictors[3] = clampedVector(plane, diagonal);

    if (plane.row == 0) {
        plane.predictors[0] = plane.predictors[1];
    } else {
        const BlockVector &a = plane.predictors[1], &b = plane.predictors[2], &c = plane.predictors[3];
        plane.predictors[0] =
            BlockVector{medianOfThree(a.x, b.x, c.x), medianOfThree(a.y, b.y, c.y), std::max({a.sad, b.sad, c.sad})};
    }

    if (plane.isCoarsest)
        plane.predictor = plane.predictors[0];

    // A poorly matched predictor weakens the pull towards it. lsad 0 with a
    // zero predictor cost would be 0 / 0: the weight is then 0.
    const int64_t denominator = plane.lsad + (plane.predictor.sad >> 1);
    if (denominator == 0) {
        plane.lambda = 0;
    } else {
        const double q = double(plane.lsad) / double(denominator);
        const double scaled = double(plane.lambda) * q * q;
        // Out-of-range products (absurd lsad values) saturate instead of
        // reaching an undefined conversion.
        if (!(scaled == scaled))
            plane.lambda = 0;
        else if (scaled >= 9223372036854775808.0) // 2^63
            plane.lambda = INT64_MAX;
        else if (scaled < -9223372036854775808.0)
            plane.lambda = INT64_MIN;
        else
            plane.lambda = int64_t(scaled);
    }
}

// Largest offset from the centre (cx, cy) at which a point can still lie
// inside the bounds, and at least the largest distance between two points
// inside them; pattern loops stop there. The centre may itself lie outside
// (the zero vector is taken without a range test), so both count.
inline int32_t boundsSpan(const BlockSearchPlane &plane, int64_t cx, int64_t cy) {
    const int64_t sx = int64_t(plane.maxVx) - plane.minVx;
    const int64_t sy = int64_t(plane.maxVy) - plane.minVy;
    const int64_t reach = std::max<int64_t>({cx - plane.minVx, int64_t(plane.maxVx) - 1 - cx, cy - plane.minVy,
                                             int64_t(plane.maxVy) - 1 - cy});
    const int64_t s = std::max<int64_t>({sx, sy, reach, 0});
    return int32_t(std::min<int64_t>(s, INT32_MAX - 2));
}

// A motion distance that no cost reaches; sums of it with kernel costs and
// penalties stay far from the int64 limit.
inline constexpr int64_t kDistanceCeiling = INT64_MAX / 8;

// Motion distance from the predictor: (dx^2 + dy^2) * lambda >> 8. Computed
// wide and saturated, so large lambdas of deep clips never wrap into a
// small or negative distance.
inline int64_t motionDistance(const BlockSearchPlane &plane, int32_t x, int32_t y) {
    const int64_t dx = int64_t(plane.predictor.x) - x;
    const int64_t dy = int64_t(plane.predictor.y) - y;
    const int64_t squares = dx * dx + dy * dy;
    const int64_t lambda = plane.lambda;
    if (lambda >= 0) {
        int64_t product;
        if (__builtin_mul_overflow(squares, lambda, &product))
            return kDistanceCeiling;
        return std::min(product >> 8, kDistanceCeiling);
    }
    // A negative weight (an argument nobody checks) keeps the plain formula.
    // (Multiplied as unsigned: the product wraps instead of overflowing.)
    const int32_t squares32 = int32_t(uint32_t(squares));
    return int32_t((uint64_t(int64_t(squares32)) * uint64_t(lambda)) >> 8);
}

inline int64_t applyPenalty(int32_t penalty, int64_t cost) { return (int64_t(penalty) * cost) >> 8; }

// Chroma vector component: a division by 2^shift truncating toward zero.
inline int32_t chromaComponent(int32_t v, int32_t shift) {
    return shift ? (v + int32_t(uint32_t(v) >> 31)) >> 1 : v;
}

// The block under search in every phase plane of the reference planes; run
// once per block after its positions are set, with the level's pel.
// It also starts the block's table of priced vectors.
template <int Pel>
inline void setReferenceOffsets(BlockSearchPlane &plane) {
    static_assert(Pel == 1 || Pel == 2 || Pel == 4, "pel is 1, 2 or 4");
    const int planes = plane.chroma ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
        const intptr_t offset = intptr_t(plane.posX[p]) * plane.bytesPerSample + intptr_t(plane.posY[p]) * plane.refPitch[p];
        for (int k = 0; k < Pel * Pel; ++k)
            plane.refBlockBase[p][k] = plane.refSubPlanes[p][k] + offset;
    }
    if (++plane.pricedStamp == 0) {
        // After 2^32 blocks old stamps would match again: forget them all.
        for (auto &e : plane.priced)
            e.stamp = 0;
        plane.pricedStamp = 1;
    }
}

// Address of the reference block of vector (x, y) in plane p (0 luma, 1 U,
// 2 V); for chroma (x, y) is the chroma vector. The block's position in
// 1/pel units is a multiple of pel, so the phase comes from the vector
// alone and the whole-sample part splits into the block's offset and the
// vector's.
// SampleBytes is the plane's bytes per sample where a caller knows it at
// compile time, 0 where the plane's field tells.
template <int Pel, int SampleBytes = 0>
inline const uint8_t *referenceBlock(const BlockSearchPlane &plane, int p, int32_t x, int32_t y) {
    static_assert(Pel == 1 || Pel == 2 || Pel == 4, "pel is 1, 2 or 4");
    constexpr int shift = Pel == 1 ? 0 : Pel == 2 ? 1 : 2;
    constexpr int32_t mask = Pel - 1;
    const intptr_t bytes = SampleBytes ? intptr_t(SampleBytes) : plane.bytesPerSample;
    const uint8_t *base = plane.refBlockBase[p][(y & mask) * Pel + (x & mask)];
    return base + intptr_t(x >> shift) * bytes + intptr_t(y >> shift) * plane.refPitch[p];
}

// A policy built for one sample size declares
//   static constexpr int sampleBytes = 1; // or 2
// and its candidates' addresses then skip the plane's field.
template <class Cost>
constexpr int sampleBytesOf() {
    if constexpr (requires { Cost::sampleBytes; })
        return Cost::sampleBytes;
    else
        return 0;
}

template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t lumaCostAt(BlockSearchPlane &plane, int32_t x, int32_t y) {
    return Cost::lumaCost(plane, referenceBlock<Pel, sampleBytesOf<Cost>()>(plane, 0, x, y), x, y);
}

// U and V SADs of one candidate, summed: through the plane's chroma kernel,
// or in one call of a policy that fixes its chroma kernel at compile time by
// declaring
//   static int64_t chromaPairSad(const BlockSearchPlane &plane, const uint8_t *refU, const uint8_t *refV);
template <class Cost>
[[gnu::always_inline]] inline int64_t chromaPairSadOf(const BlockSearchPlane &plane, const uint8_t *refU,
                                                      const uint8_t *refV) {
    if constexpr (requires { Cost::chromaPairSad; }) {
        return Cost::chromaPairSad(plane, refU, refV);
    } else {
        const int64_t u = plane.sadKernelChroma(plane.srcBlock[1], plane.srcPitch[1], refU, plane.refPitch[1]);
        const int64_t v = plane.sadKernelChroma(plane.srcBlock[2], plane.srcPitch[2], refV, plane.refPitch[2]);
        return u + v;
    }
}

// A policy whose chroma kernel reads packed source blocks declares
//   static constexpr bool packsChroma = true;
// and the level drivers then pack the chroma blocks even where the plane's
// own kernel reads them in place.
template <class Cost>
constexpr bool packsChroma() {
    if constexpr (requires { Cost::packsChroma; })
        return Cost::packsChroma;
    else
        return false;
}

// Chroma SADs at chroma vector (cx, cy); 0 without chroma.
template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t chromaCostAtChromaVector(const BlockSearchPlane &plane, int32_t cx, int32_t cy) {
    if (!plane.chroma)
        return 0;
    // Both addresses before the first call: they share the phase and the
    // vector's whole-sample part, which a call would make reload.
    const uint8_t *refU = referenceBlock<Pel, sampleBytesOf<Cost>()>(plane, 1, cx, cy);
    const uint8_t *refV = referenceBlock<Pel, sampleBytesOf<Cost>()>(plane, 2, cx, cy);
    return chromaPairSadOf<Cost>(plane, refU, refV);
}

template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t chromaCostAt(const BlockSearchPlane &plane, int32_t x, int32_t y) {
    if (!plane.chroma)
        return 0;
    return chromaCostAtChromaVector<Cost, Pel>(plane, chromaComponent(x, plane.chromaShiftX),
                                               chromaComponent(y, plane.chromaShiftY));
}

template <class Cost>
constexpr bool floorsCost() {
    if constexpr (requires { Cost::floorsCost; })
        return Cost::floorsCost;
    else
        return false;
}

template <class Cost>
constexpr bool umhCrossDownFirst() {
    if constexpr (requires { Cost::umhCrossDownFirst; })
        return Cost::umhCrossDownFirst;
    else
        return false;
}

template <class Cost>
constexpr bool lumaIsSad() {
    if constexpr (requires { Cost::lumaIsSad; })
        return Cost::lumaIsSad;
    else
        return false;
}

template <class Cost>
constexpr bool reusesPrices() {
    if constexpr (requires { Cost::reusesPrices; })
        return Cost::reusesPrices;
    else
        return false;
}

// Slot of a vector: its low three bits of x and y, so the vectors around a
// search centre never share one.
inline BlockSearchPlane::PricedVector &pricedSlot(BlockSearchPlane &plane, int32_t x, int32_t y) {
    return plane.priced[(uint32_t(x) & 7) | ((uint32_t(y) & 7) << 3)];
}

// The luma cost of vector (x, y), priced once per block where the policy allows.
template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t lumaPriceAt(BlockSearchPlane &plane, int32_t x, int32_t y) {
    if constexpr (reusesPrices<Cost>()) {
        BlockSearchPlane::PricedVector &e = pricedSlot(plane, x, y);
        if (e.stamp == plane.pricedStamp && e.x == x && e.y == y)
            return e.luma;
        const int64_t l = lumaCostAt<Cost, Pel>(plane, x, y);
        e.x = x;
        e.y = y;
        e.stamp = plane.pricedStamp;
        e.luma = l;
        e.chroma = -1;
        return l;
    } else {
        return lumaCostAt<Cost, Pel>(plane, x, y);
    }
}

// The chroma cost of vector (x, y) at chroma vector (cx, cy), which must be
// (x, y)'s own unless reuse is off (the zero vector's chroma ignores the
// field shift): callers check.
template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t chromaPriceAt(BlockSearchPlane &plane, int32_t x, int32_t y, int32_t cx,
                                                    int32_t cy, bool reuse) {
    if constexpr (reusesPrices<Cost>()) {
        BlockSearchPlane::PricedVector &e = pricedSlot(plane, x, y);
        const bool mine = reuse && e.stamp == plane.pricedStamp && e.x == x && e.y == y;
        if (mine && e.chroma >= 0)
            return e.chroma;
        const int64_t c = chromaCostAtChromaVector<Cost, Pel>(plane, cx, cy);
        if (mine)
            e.chroma = c;
        return c;
    } else {
        return chromaCostAtChromaVector<Cost, Pel>(plane, cx, cy);
    }
}

template <class Cost, int Pel>
[[gnu::always_inline]] inline int64_t chromaPriceAt(BlockSearchPlane &plane, int32_t x, int32_t y) {
    if (!plane.chroma)
        return 0;
    return chromaPriceAt<Cost, Pel>(plane, x, y, chromaComponent(x, plane.chromaShiftX),
                                    chromaComponent(y, plane.chromaShiftY), true);
}

// Start candidate (zero vector, global predictor): no range test, no early
// rejection. (cx, cy) is the chroma vector to price.
template <class Cost, int Pel>
[[gnu::always_inline]] inline void evaluateStartCandidate(BlockSearchPlane &plane, int32_t x, int32_t y, int32_t cx, int32_t cy,
                                   int32_t penalty, bool always) {
    const int64_t l = lumaPriceAt<Cost, Pel>(plane, x, y);
    int64_t c = 0;
    if (plane.chroma) {
        const bool own = cx == chromaComponent(x, plane.chromaShiftX) && cy == chromaComponent(y, plane.chromaShiftY);
        c = chromaPriceAt<Cost, Pel>(plane, x, y, cx, cy, own);
    }
    const int64_t s = l + c;
    const int64_t cost = s + applyPenalty(penalty, s);
    if (always || cost < plane.bestCost) {
        plane.best = BlockVector{x, y, s};
        plane.bestCost = cost;
    }
}

// The coarse predictor: already inside the bounds, priced without penalty.
template <class Cost, int Pel>
[[gnu::always_inline]] inline void evaluateCoarsePredictor(BlockSearchPlane &plane, bool always) {
    const int32_t x = plane.predictor.x, y = plane.predictor.y;
    const int64_t s = lumaPriceAt<Cost, Pel>(plane, x, y) + chromaPriceAt<Cost, Pel>(plane, x, y);
    if (always || s < plane.bestCost) {
        plane.best = BlockVector{x, y, s};
        plane.bestCost = s;
    }
}

// A neighbour predictor: distance, luma and chroma, each partial sum
// rejected as soon as it reaches bestCost.
template <class Cost, int Pel>
[[gnu::always_inline]] inline void evaluateNeighbourPredictor(BlockSearchPlane &plane, int32_t x, int32_t y) {
    if (!isVectorInRange(plane, x, y))
        return;
    const int64_t d = motionDistance(plane, x, y);
    if (d >= plane.bestCost)
        return;
    const int64_t l = lumaPriceAt<Cost, Pel>(plane, x, y);
    if (d + l >= plane.bestCost)
        return;
    const int64_t c = chromaPriceAt<Cost, Pel>(plane, x, y);
    if (d + l + c >= plane.bestCost)
        return;
    plane.best = BlockVector{x, y, l + c};
    plane.bestCost = d + l + c;
}

// The rest of a search-step candidate once its distance d (below bestCost)
// and luma cost l are known: taken when the penalised cost, with chroma,
// stays below bestCost. Returns true when it was taken.
template <class Cost, int Pel>
[[gnu::always_inline]] inline bool takePricedPoint(BlockSearchPlane &plane, int32_t x, int32_t y, int64_t d,
                                                   int64_t l) {
    int64_t cost = d + l + applyPenalty(plane.pnew, l);
    if (cost >= plane.bestCost)
        return false;
    int64_t c = 0;
    if (plane.chroma) {
        c = chromaCostAt<Cost, Pel>(plane, x, y);
        cost += c + applyPenalty(plane.pnew, c);
        if (cost >= plane.bestCost)
            return false;
    }
    plane.best = BlockVector{x, y, l + c};
    plane.bestCost = cost;
    return true;
}

// A search-step candidate; returns true when it was taken. Inlined into the
// patterns: it runs for every point they visit. InBounds: the caller has
// seen that the point lies inside the bounds.
template <class Cost, int Pel, bool InBounds = false>
[[gnu::always_inline]] inline bool tryPoint(BlockSearchPlane &plane, int64_t x64, int64_t y64) {
    if constexpr (!InBounds) {
        if (!isVectorInRange64(plane, x64, y64))
            return false;
    }
    const int32_t x = int32_t(x64), y = int32_t(y64);
    const int64_t d = motionDistance(plane, x, y);
    if (d >= plane.bestCost)
        return false;
    int64_t l;
    if constexpr (floorsCost<Cost>()) {
        l = Cost::lumaCostUnless(plane, referenceBlock<Pel>(plane, 0, x, y), x, y, [&](int64_t floor) {
            return d + floor + applyPenalty(plane.pnew, floor) >= plane.bestCost;
        });
    } else {
        l = lumaCostAt<Cost, Pel>(plane, x, y);
    }
    return takePricedPoint<Cost, Pel>(plane, x, y, d, l);
}

// N (2 to 4) search-step candidates (xs[k], ys[k]) tried in their order,
// as that many tryPoint calls would; bit k of the result is set when point
// k was taken. With a plain SAD luma cost all the points inside the bounds
// are priced first in one multi-block call, then compared one by one as
// tryPoint would: a point whose distance alone fails it is priced but not
// taken. A point outside the bounds is never read: its slot prices another
// point of the call again.
template <class Cost, int Pel, bool InBounds, int N>
[[gnu::always_inline]] inline uint32_t tryPointsN(BlockSearchPlane &plane, const int64_t *xs, const int64_t *ys) {
    static_assert(N >= 2 && N <= 4);
    uint32_t taken = 0;
    if constexpr (!lumaIsSad<Cost>()) {
#pragma GCC unroll 4
        for (int k = 0; k < N; ++k)
            if (tryPoint<Cost, Pel, InBounds>(plane, xs[k], ys[k]))
                taken |= 1u << k;
        return taken;
    } else {
        constexpr int Bytes = sampleBytesOf<Cost>();
        const uint8_t *refs[4];
        uint32_t inside = (1u << N) - 1;
        if constexpr (!InBounds) {
#pragma GCC unroll 4
            for (int k = 0; k < N; ++k)
                if (!isVectorInRange64(plane, xs[k], ys[k]))
                    inside &= ~(1u << k);
            if (!inside)
                return 0;
            if (!(inside & (inside - 1))) {
                // One point left: the single kernel.
                const int k = __builtin_ctz(inside);
                return tryPoint<Cost, Pel, true>(plane, xs[k], ys[k]) ? 1u << k : 0;
            }
            const int spare = __builtin_ctz(inside);
            const uint8_t *readable = referenceBlock<Pel, Bytes>(plane, 0, int32_t(xs[spare]), int32_t(ys[spare]));
#pragma GCC unroll 4
            for (int k = 0; k < N; ++k)
                refs[k] = (inside >> k) & 1 ? referenceBlock<Pel, Bytes>(plane, 0, int32_t(xs[k]), int32_t(ys[k]))
                                            : readable;
        } else {
#pragma GCC unroll 4
            for (int k = 0; k < N; ++k)
                refs[k] = referenceBlock<Pel, Bytes>(plane, 0, int32_t(xs[k]), int32_t(ys[k]));
        }
        uint32_t sads[4];
        const uint8_t *src = plane.srcBlock[0];
        const intptr_t srcPitch = plane.srcPitch[0], refPitch = plane.refPitch[0];
        if constexpr (N == 4) {
            plane.sadKernelX4(src, srcPitch, refs, refPitch, sads);
        } else {
            if constexpr (N == 2)
                refs[2] = refs[0]; // a readable block in the spare slot
            plane.sadKernelX3(src, srcPitch, refs, refPitch, sads);
        }
#pragma GCC unroll 4
        for (int k = 0; k < N; ++k) {
            if (!InBounds && !((inside >> k) & 1))
                continue;
            const int32_t x = int32_t(xs[k]), y = int32_t(ys[k]);
            const int64_t d = motionDistance(plane, x, y);
            if (d < plane.bestCost && takePricedPoint<Cost, Pel>(plane, x, y, d, int64_t(sads[k])))
                taken |= 1u << k;
        }
        return taken;
    }
}

// Up to four candidates, n known only at run time.
template <class Cost, int Pel, bool InBounds = false>
[[gnu::always_inline]] inline uint32_t tryPoints(BlockSearchPlane &plane, const int64_t *xs, const int64_t *ys,
                                                 int n) {
    switch (n) {
    case 1: return tryPoint<Cost, Pel, InBounds>(plane, xs[0], ys[0]) ? 1u : 0u;
    case 2: return tryPointsN<Cost, Pel, InBounds, 2>(plane, xs, ys);
    case 3: return tryPointsN<Cost, Pel, InBounds, 3>(plane, xs, ys);
    case 4: return tryPointsN<Cost, Pel, InBounds, 4>(plane, xs, ys);
    default: return 0;
    }
}

// Index of the last point taken in a tryPoints result (-1 for none): the
// point a chain of "if (tryPoint(...)) last = k" would leave.
inline int lastTaken(uint32_t taken) { return taken ? 31 - __builtin_clz(taken) : -1; }

// True when the square of half-width r around (cx, cy) lies inside the
// bounds: a pattern within it needs no test per point.
inline bool squareInRange(const BlockSearchPlane &plane, int64_t cx, int64_t cy, int64_t r) {
    return isVectorInRange64(plane, cx - r, cy - r) && isVectorInRange64(plane, cx + r, cy + r);
}

// Points of a pattern that do not depend on each other's outcome, tried in
// the order added, four at a time where the policy prices them together.
template <class Cost, int Pel, bool InBounds>
struct PointQueue {
    BlockSearchPlane &plane;
    int64_t xs[4] = {}, ys[4] = {};
    int n = 0;

    explicit PointQueue(BlockSearchPlane &p) : plane(p) {}
    [[gnu::always_inline]] void add(int64_t x, int64_t y) {
        if constexpr (!lumaIsSad<Cost>()) {
            tryPoint<Cost, Pel, InBounds>(plane, x, y);
        } else {
            xs[n] = x;
            ys[n] = y;
            if (++n == 4) {
                tryPointsN<Cost, Pel, InBounds, 4>(plane, xs, ys);
                n = 0;
            }
        }
    }
    [[gnu::always_inline]] void flush() {
        if (n)
            tryPoints<Cost, Pel, InBounds>(plane, xs, ys, n);
        n = 0;
    }
};

// ---------------------------------------------------------------- patterns

template <class Cost, int Pel>
void stepAxis(BlockSearchPlane &plane, int32_t step) {
    const int64_t s = step;
    const int64_t bx = plane.best.x, by = plane.best.y;
    const int64_t hx[2] = {bx - s, bx + s}, hy[2] = {by, by};
    const uint32_t sideways = tryPointsN<Cost, Pel, false, 2>(plane, hx, hy);
    const bool left = sideways & 1, right = sideways & 2;
    if (right) {
        int64_t x = bx + s;
        while (tryPoint<Cost, Pel>(plane, x + s, by))
            x += s;
    } else if (left) {
        int64_t x = bx - s;
        while (tryPoint<Cost, Pel>(plane, x - s, by))
            x -= s;
    }
    const int64_t x = plane.best.x;
    const int64_t vx[2] = {x, x}, vy[2] = {by - s, by + s};
    const uint32_t upDown = tryPointsN<Cost, Pel, false, 2>(plane, vx, vy);
    const bool up = upDown & 1, down = upDown & 2;
    if (down) {
        int64_t y = by + s;
        while (tryPoint<Cost, Pel>(plane, x, y + s))
            y += s;
    } else if (up) {
        int64_t y = by - s;
        while (tryPoint<Cost, Pel>(plane, x, y - s))
            y -= s;
    }
}

// Square ring of half-width radius around a fixed centre, sides sampled
// every step from the corner on, corners last.
template <class Cost, int Pel, bool InBounds>
void ringPoints(BlockSearchPlane &plane, int64_t r, int64_t s, int64_t cx, int64_t cy) {
    if (r == 1 && s == 1) {
        // The ring every search closes with: the same order, as two fours.
        const int64_t xs[8] = {cx, cx, cx - 1, cx + 1, cx - 1, cx - 1, cx + 1, cx + 1};
        const int64_t ys[8] = {cy - 1, cy + 1, cy, cy, cy - 1, cy + 1, cy - 1, cy + 1};
        tryPointsN<Cost, Pel, InBounds, 4>(plane, xs, ys);
        tryPointsN<Cost, Pel, InBounds, 4>(plane, xs + 4, ys + 4);
        return;
    }
    PointQueue<Cost, Pel, InBounds> q(plane);
    for (int64_t k = -r + s; k < r; k += s) {
        q.add(cx + k, cy - r);
        q.add(cx + k, cy + r);
    }
    for (int64_t k = -r + s; k < r; k += s) {
        q.add(cx - r, cy + k);
        q.add(cx + r, cy + k);
    }
    q.add(cx - r, cy - r);
    q.add(cx - r, cy + r);
    q.add(cx + r, cy - r);
    q.add(cx + r, cy + r);
    q.flush();
}

template <class Cost, int Pel>
void searchRing(BlockSearchPlane &plane, int32_t radius, int32_t step, int32_t centreX, int32_t centreY) {
    const int64_t r = radius, s = step, cx = centreX, cy = centreY;
    if (squareInRange(plane, cx, cy, r))
        ringPoints<Cost, Pel, true>(plane, r, s, cx, cy);
    else
        ringPoints<Cost, Pel, false>(plane, r, s, cx, cy);
}

template <class Cost, int Pel>
void searchNStep(BlockSearchPlane &plane, int32_t steps) {
    if (steps < 1)
        return;
    // Passes wider than the bounds try only outside points.
    const int64_t first = std::min<int64_t>(steps, int64_t(boundsSpan(plane, plane.best.x, plane.best.y)) + 1);
    for (int64_t s = first; s >= 1; --s) {
        const int64_t cx = plane.best.x, cy = plane.best.y;
        const int64_t xs[8] = {cx + s, cx + s, cx + s, cx, cx, cx - s, cx - s, cx - s};
        const int64_t ys[8] = {cy + s, cy, cy - s, cy - s, cy + s, cy + s, cy, cy - s};
        tryPointsN<Cost, Pel, false, 4>(plane, xs, ys);
        tryPointsN<Cost, Pel, false, 4>(plane, xs + 4, ys + 4);
    }
}

// Directions -1 to 6 (entry d + 1); -1 is 5 and 6 is 0.
inline constexpr int32_t hexagonPattern[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2},
                                                 {2, 0},   {1, -2}, {-1, -2}, {-2, 0}};
inline constexpr int32_t hexagonIndexWrap[8] = {5, 0, 1, 2, 3, 4, 5, 0};
inline constexpr int32_t umhPattern[16][2] = {{-4, 2}, {-4, 1}, {-4, 0}, {-4, -1}, {-4, -2}, {4, -2},
                                              {4, -1}, {4, 0},  {4, 1},  {4, 2},   {2, 3},   {0, 4},
                                              {-2, 3}, {-2, -3}, {0, -4}, {2, -3}};

// Hexagon points dir .. dir + 2 around (cx, cy), tried in that order;
// returns the index among them of the last one taken, or -1.
template <class Cost, int Pel>
[[gnu::always_inline]] inline int tryHexagonPoints(BlockSearchPlane &plane, int64_t cx, int64_t cy, int dir) {
    int64_t xs[3], ys[3];
    for (int k = 0; k < 3; ++k) {
        xs[k] = cx + hexagonPattern[dir + k + 1][0];
        ys[k] = cy + hexagonPattern[dir + k + 1][1];
    }
    // Every hexagon point lies within 2 of its centre.
    const uint32_t taken = squareInRange(plane, cx, cy, 2) ? tryPointsN<Cost, Pel, true, 3>(plane, xs, ys)
                                                           : tryPointsN<Cost, Pel, false, 3>(plane, xs, ys);
    return lastTaken(taken);
}

template <class Cost, int Pel>
void searchHexagon(BlockSearchPlane &plane, int32_t range) {
    int64_t cx = plane.best.x, cy = plane.best.y;
    if (range >= 2) {
        // Six points, in two threes: the second three priced against the
        // first three's outcome.
        int d = -1;
        const int first = tryHexagonPoints<Cost, Pel>(plane, cx, cy, 0);
        const int second = tryHexagonPoints<Cost, Pel>(plane, cx, cy, 3);
        if (second >= 0)
            d = 3 + second;
        else if (first >= 0)
            d = first;
        if (d >= 0) {
            cx += hexagonPattern[d + 1][0];
            cy += hexagonPattern[d + 1][1];
            const int32_t h = range / 2;
            int dir = d; // folded into 0..5
            for (int32_t i = 1; i < h; ++i) {
                const int k = tryHexagonPoints<Cost, Pel>(plane, cx, cy, dir - 1);
                if (k < 0)
                    break;
                const int taken = dir - 1 + k;
                cx += hexagonPattern[taken + 1][0];
                cy += hexagonPattern[taken + 1][1];
                dir = hexagonIndexWrap[taken + 1];
            }
        }
    }
    searchRing<Cost, Pel>(plane, 1, 1, int32_t(cx), int32_t(cy));
}

template <class Cost, int Pel>
void searchUmh(BlockSearchPlane &plane, int32_t range, int32_t centreX, int32_t centreY) {
    const int64_t cx = centreX, cy = centreY;
    // Cross points and pattern scales beyond the bounds' span lie outside.
    const int64_t span = boundsSpan(plane, cx, cy);
    if (range > 1) {
        const int64_t n = std::min<int64_t>(range, span + 2);
        PointQueue<Cost, Pel, false> q(plane);
        for (int64_t j = 1; j < n; j += 2) {
            q.add(cx - j, cy);
            q.add(cx + j, cy);
        }
        constexpr int64_t first = umhCrossDownFirst<Cost>() ? 1 : -1;
        for (int64_t j = 1; j < n; j += 2) {
            q.add(cx, cy + first * j);
            q.add(cx, cy - first * j);
        }
        q.flush();
    }
    const int64_t scales = std::max<int64_t>(1, std::min<int64_t>(range / 4, span + 1));
    for (int64_t i = 1; i <= scales; ++i) {
        int64_t xs[16], ys[16];
        for (int k = 0; k < 16; ++k) {
            xs[k] = cx + i * umhPattern[k][0];
            ys[k] = cy + i * umhPattern[k][1];
        }
        const bool inside = squareInRange(plane, cx, cy, 4 * i); // the pattern spans 4 at scale 1
        for (int k = 0; k < 16; k += 4) {
            if (inside)
                tryPointsN<Cost, Pel, true, 4>(plane, xs + k, ys + k);
            else
                tryPointsN<Cost, Pel, false, 4>(plane, xs + k, ys + k);
        }
    }
    searchHexagon<Cost, Pel>(plane, range);
}

// Diagonal points of a pass that took no axis point, by the state at its
// start: (dx, dy, new state), up to three.
struct DiamondDiagonals {
    int count;
    int32_t p[3][3];
};
inline constexpr DiamondDiagonals diamondDiagonals[16] = {
    {0, {}},                                     // 0 (never starts a pass)
    {2, {{1, 1, 5}, {1, -1, 9}}},                // 1 right
    {2, {{-1, 1, 6}, {-1, -1, 10}}},             // 2 left
    {0, {}},                                     // 3
    {2, {{1, 1, 5}, {-1, 1, 6}}},                // 4 down
    {3, {{1, 1, 5}, {-1, 1, 6}, {1, -1, 9}}},    // 5 right and down
    {3, {{1, 1, 5}, {-1, 1, 6}, {-1, -1, 10}}},  // 6 left and down
    {0, {}},                                     // 7
    {2, {{1, -1, 9}, {-1, -1, 10}}},             // 8 up
    {3, {{1, 1, 5}, {-1, -1, 10}, {1, -1, 9}}},  // 9 right and up
    {3, {{-1, -1, 10}, {-1, 1, 6}, {1, -1, 9}}}, // 10 left and up
    {0, {}},
    {0, {}},
    {0, {}},
    {0, {}},
    {0, {}}, // 15 is handled apart: all four diagonals
};

template <class Cost, int Pel>
void stepDiamond(BlockSearchPlane &plane, int32_t step) {
    const int64_t s = step;
    int state = 15;
    for (;;) {
        const int last = state;
        state = 0;
        const int64_t x0 = plane.best.x, y0 = plane.best.y;
        // A group's state is that of the last point it took.
        int64_t xs[4], ys[4];
        int states[4];
        int m = 0;
        auto add = [&](int64_t x, int64_t y, int st) {
            xs[m] = x;
            ys[m] = y;
            states[m] = st;
            ++m;
        };
        auto tryGroup = [&] {
            const int k = lastTaken(tryPoints<Cost, Pel>(plane, xs, ys, m));
            if (k >= 0)
                state = states[k];
            m = 0;
        };
        for (int k = 0; k < 4; ++k)
            if (last & (1 << k))
                add(x0 + (k == 0 ? s : k == 1 ? -s : 0), y0 + (k == 2 ? s : k == 3 ? -s : 0), 1 << k);
        tryGroup();
        if (state != 0) {
            const int64_t x1 = plane.best.x, y1 = plane.best.y;
            if (state & 3) {
                add(x1, y1 + s, 4);
                add(x1, y1 - s, 8);
            } else {
                add(x1 + s, y1, 1);
                add(x1 - s, y1, 2);
            }
            tryGroup();
        } else if (last == 15) {
            add(x0 + s, y0 + s, 5);
            add(x0 - s, y0 + s, 6);
            add(x0 + s, y0 - s, 9);
            add(x0 - s, y0 - s, 10);
            tryGroup();
        } else {
            const DiamondDiagonals &dg = diamondDiagonals[last];
            for (int k = 0; k < dg.count; ++k)
                add(x0 + dg.p[k][0] * s, y0 + dg.p[k][1] * s, dg.p[k][2]);
            tryGroup();
        }
        if (state == 0)
            return;
    }
}

// The pattern of the plane's searchType, sized by its searchParam.
template <class Cost, int Pel>
void refineVector(BlockSearchPlane &plane) {
    const int32_t p = plane.searchParam;
    switch (plane.searchType) {
    case 0:
        for (int32_t s = p; s > 0; s /= 2)
            stepAxis<Cost, Pel>(plane, s);
        break;
    case 1:
        searchNStep<Cost, Pel>(plane, p);
        break;
    case 2:
        for (int32_t s = p; s > 0; s /= 2)
            stepDiamond<Cost, Pel>(plane, s);
        break;
    case 3: {
        const int32_t cx = plane.best.x, cy = plane.best.y;
        const int32_t last = std::min<int64_t>(p, int64_t(boundsSpan(plane, cx, cy)) + 1);
        for (int32_t r = 1; r <= last; ++r)
            searchRing<Cost, Pel>(plane, r, 1, cx, cy);
        break;
    }
    case 4:
        searchHexagon<Cost, Pel>(plane, p);
        break;
    case 5:
        searchUmh<Cost, Pel>(plane, p, plane.best.x, plane.best.y);
        break;
    case 6:
    case 7: {
        const int64_t x0 = plane.best.x, y0 = plane.best.y;
        const int32_t last = std::min<int64_t>(p, int64_t(boundsSpan(plane, x0, y0)) + 1);
        const bool horizontal = plane.searchType == 6;
        PointQueue<Cost, Pel, false> q(plane);
        for (int64_t i = 1; i <= last; ++i) {
            if (horizontal) {
                q.add(x0 - i, y0);
                q.add(x0 + i, y0);
            } else {
                q.add(x0, y0 - i);
                q.add(x0, y0 + i);
            }
        }
        q.flush();
        break;
    }
    default:
        break;
    }
}

// ----------------------------------------------------------- block search

// Re-search of a block whose cost stayed above the bad-SAD limit.
template <class Cost, int Pel>
void researchBadBlock(BlockSearchPlane &plane) {
    const int64_t old = plane.best.sad;
    const int64_t r = plane.badrange;
    const int32_t span = boundsSpan(plane, 0, 0);
    if (r > 0) {
        // The range also bounds the closing hexagon's steps, so it is only
        // kept inside int32; searchUmh trims its crosses and scales itself.
        searchUmh<Cost, Pel>(plane, int32_t(std::min<int64_t>(r * Pel, INT32_MAX)), 0, 0);
    } else if (r < 0) {
        // Rings further out than the span of the bounds lie outside them.
        const int64_t limit = std::min<int64_t>(-r * Pel, int64_t(span) + 2);
        for (int64_t radius = 1; radius < limit; radius += Pel) {
            searchRing<Cost, Pel>(plane, int32_t(radius), Pel, 0, 0);
            if (plane.best.sad < old / 4)
                break;
        }
    }
    if constexpr (Pel == 2) {
        searchRing<Cost, Pel>(plane, 1, 1, plane.best.x, plane.best.y);
    } else if constexpr (Pel == 4) {
        const int32_t cx = plane.best.x, cy = plane.best.y;
        for (int32_t radius = 1; radius <= 3; ++radius)
            searchRing<Cost, Pel>(plane, radius, 1, cx, cy);
    }
}

// The zero vector's chroma blocks sit at the block's own position: the
// field shift moves luma only.
template <class Cost, int Pel>
void evaluateZeroVector(BlockSearchPlane &plane) {
    evaluateStartCandidate<Cost, Pel>(plane, plane.zeroVector.x, plane.zeroVector.y, 0, 0, plane.pzero, true);
}

// A block whose bounds hold no vector: every other candidate is clamped
// into the bounds or tested against them, so the zero vector, at the
// block's own position, is the only one it can take.
template <class Cost, int Pel>
void keepZeroVector(BlockSearchPlane &plane) {
    Cost::prepareBlock(plane);
    evaluateZeroVector<Cost, Pel>(plane);
    plane.vectors[plane.blockIndex] = plane.best;
}

template <class Cost, int Pel>
void searchBlock(BlockSearchPlane &plane) {
    collectPredictors(plane);
    Cost::prepareBlock(plane);

    const bool many = plane.tryMany != 0;
    BlockVector results[7];
    int64_t resultCosts[7];
    auto record = [&](int k) {
        results[k] = plane.best;
        resultCosts[k] = plane.bestCost;
    };

    evaluateZeroVector<Cost, Pel>(plane);
    if (many) {
        refineVector<Cost, Pel>(plane);
        record(0);
    }

    // Clamped in place: later blocks of the level start from the clamped value.
    clampVector(plane, plane.globalPredictor);
    const int32_t gx = plane.globalPredictor.x, gy = plane.globalPredictor.y;
    evaluateStartCandidate<Cost, Pel>(plane, gx, gy, plane.chroma ? chromaComponent(gx, plane.chromaShiftX) : 0,
                                      plane.chroma ? chromaComponent(gy, plane.chromaShiftY) : 0, plane.pglobal,
                                      many);
    if (many) {
        refineVector<Cost, Pel>(plane);
        record(1);
    }

    evaluateCoarsePredictor<Cost, Pel>(plane, many);
    if (many) {
        refineVector<Cost, Pel>(plane);
        record(2);
    }

    for (int i = 0; i < 4; ++i) {
        if (many)
            plane.bestCost = plane.sadCeiling + 1;
        evaluateNeighbourPredictor<Cost, Pel>(plane, plane.predictors[i].x, plane.predictors[i].y);
        if (many) {
            refineVector<Cost, Pel>(plane);
            record(3 + i);
        }
    }

    if (!many) {
        refineVector<Cost, Pel>(plane);
    } else {
        int64_t minimum = plane.sadCeiling + 1;
        for (int k = 0; k < 7; ++k) {
            if (resultCosts[k] < minimum) {
                plane.best = results[k];
                minimum = resultCosts[k];
            }
        }
        plane.bestCost = minimum;
    }

    if (plane.blockIndex >= 2 &&
        plane.best.sad > plane.badSadLimit + (int64_t(plane.badSadCount) * plane.badSadLimit) / 16) {
        plane.badSadCount += 1;
        researchBadBlock<Cost, Pel>(plane);
    }

    plane.vectors[plane.blockIndex] = plane.best;
}

// ------------------------------------------------------------ level set-up

// The level's super planes and the reference phase tables, shared by the
// search and the re-search.
void levelAttachFrames(BlockSearchPlane &plane, const SuperFrame &srcFrame, const SuperFrame &refFrame);
// Row start: scan direction and the positions of the row's first block.
void levelStartRow(BlockSearchPlane &plane, int32_t meander);
// The block's source addresses and packed copies; packChroma packs the
// chroma blocks that the plane's kernel would read in place.
void levelCopySourceBlock(BlockSearchPlane &plane, bool packChroma = false);
// The next block of the row.
void levelAdvanceColumn(BlockSearchPlane &plane);
// After a row: positions one block step down.
void levelAdvanceRow(BlockSearchPlane &plane);

// Blend weight of a level from the frame pair's mean luma change: the mean
// change per sample, capped at 16.
inline int32_t dctBlendWeightFor(int32_t meanLumaDelta, int32_t blockArea) {
    const int64_t magnitude = meanLumaDelta < 0 ? -int64_t(meanLumaDelta) : int64_t(meanLumaDelta);
    return int32_t(std::min<int64_t>(16, magnitude / blockArea));
}

template <class Cost, int Pel>
void searchLevelT(BlockSearchPlane &plane, const LevelSearchSettings &s) {
    const SuperFrame &srcFrame = *s.srcFrame, &refFrame = *s.refFrame;
    plane.dct = s.dct;
    plane.dctMode = Cost::dctMode;
    plane.dctBlendWeight =
        dctBlendWeightFor(s.meanLumaDelta ? *s.meanLumaDelta : 0, plane.blockWidth * plane.blockHeight);
    plane.badrange = s.badrange;
    plane.badSadLimit = s.badsad;
    plane.zeroVector = BlockVector{0, s.fieldShift, 0};
    const BlockVector &g = s.globalVector;
    plane.globalPredictor =
        BlockVector{int32_t(int64_t(Pel) * g.x), int32_t(int64_t(Pel) * g.y + s.fieldShift), g.sad};
    writeBlobInt32(s.levelRecord, levelRecordSize(plane.blockCount));
    levelAttachFrames(plane, srcFrame, refFrame);
    plane.searchType = s.searchType;
    plane.searchParam = s.searchParam;

    int64_t levelLambda = s.lambda / (Pel * Pel);
    if (s.plevel == 1)
        levelLambda *= plane.levelScale;
    else if (s.plevel == 2)
        levelLambda *= int64_t(plane.levelScale) * plane.levelScale;

    plane.pzero = s.pzero;
    plane.pglobal = s.pglobal;
    plane.tryMany = s.tryMany;
    plane.badSadCount = 0;
    plane.lumaDeltaSum = 0;

    const SuperPlane &srcLuma = *srcFrame.planes[0];
    const int32_t hpadL = srcLuma.hpad >> plane.level;
    const int32_t vpadL = srcLuma.vpad >> plane.level;
    uint8_t *results = s.levelRecord + 4;

    for (plane.row = 0; plane.row < plane.blocksY; ++plane.row) {
        levelStartRow(plane, s.meander);
        const int32_t start = plane.scanDir > 0 ? 0 : plane.blocksX - 1;
        for (int32_t i = 0; i < plane.blocksX; ++i) {
            plane.column = start + i * plane.scanDir;
            plane.blockIndex = plane.column + plane.blocksX * plane.row;
            levelCopySourceBlock(plane, packsChroma<Cost>());
            plane.lambda = plane.row == 0 ? 0 : levelLambda;
            plane.pnew = s.pnew;
            plane.lsad = s.lsad;

            plane.minVx = Pel * (srcLuma.hpad - hpadL - plane.posX[0]);
            plane.minVy = Pel * (srcLuma.vpad - vpadL - plane.posY[0]);
            plane.maxVx = Pel * (srcLuma.paddedWidth + hpadL - plane.posX[0] - plane.blockWidth - srcLuma.hpad);
            plane.maxVy = Pel * (srcLuma.paddedHeight + vpadL - plane.posY[0] - plane.blockHeight - srcLuma.vpad);

            setReferenceOffsets<Pel>(plane);
            if (boundsHoldVectors(plane)) {
                plane.predictor = plane.vectors[plane.blockIndex];
                clampVector(plane, plane.predictor);
                searchBlock<Cost, Pel>(plane);
            } else {
                keepZeroVector<Cost, Pel>(plane);
            }

            writeBlockVector(results + 16 * plane.column, plane.best);

            if (plane.isCoarsest) {
                const uint8_t *ref = plane.refBlockBase[0][0];
                const uint32_t refSum = plane.lumaSumKernel(ref, plane.refPitch[0]);
                const uint32_t srcSum = plane.lumaSumKernel(plane.srcBlock[0], plane.srcPitch[0]);
                plane.lumaDeltaSum += int64_t(refSum) - int64_t(srcSum);
            }
            if (i + 1 < plane.blocksX)
                levelAdvanceColumn(plane);
        }
        levelAdvanceRow(plane);
        results += 16 * plane.blocksX;
    }

    if (plane.isCoarsest && plane.blockCount > 0 && s.meanLumaDelta)
        *s.meanLumaDelta = int32_t(plane.lumaDeltaSum / plane.blockCount);
}

} // namespace qn
