// Every cost mode searches as dct 0 does: the probe with a mode's flags and
// a scripted cost visits the same points in the same order and ends on the
// same result, block search, refinement and bad-block re-search alike.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "probe_cost.h"
#include "search/cost_adaptive_dct.h"
#include "search/cost_adaptive_mix.h"
#include "search/cost_blend.h"
#include "search/cost_dct.h"
#include "search/cost_even_mix.h"
#include "search/cost_half_blend.h"
#include "search/cost_sad.h"
#include "search/cost_sad_weighted.h"
#include "search/cost_satd.h"
#include "search/cost_satd_blend.h"
#include "search/cost_satd_weighted.h"

namespace qn::test {
namespace {

// The modes besides dct 0; a new mode adds its policy.
using Modes = std::tuple<DctCost, BlendCost, AdaptiveDctCost, AdaptiveDctMixCost, SatdCost, SatdBlendCost,
                         EvenMixCost, SatdWeightedCost, HalfBlendCost, SadWeightedCost>;

struct Scenario {
    int pel, searchType, searchParam, tryMany, badrange;
};

struct Visit {
    Points tried;
    std::vector<ptrdiff_t> chromaRefs; // from the start of the chroma samples
    BlockVector best;
    int64_t bestCost;
    int32_t badSadCount;
};

std::vector<const uint8_t *> g_chromaRefs;
uint32_t recordingChromaSad(const uint8_t *, intptr_t, const uint8_t *ref, intptr_t) {
    g_chromaRefs.push_back(ref);
    return 3;
}

int64_t surface(int32_t x, int32_t y) {
    return 500 + 7 * std::abs(x - 9) + 5 * std::abs(y + 6) + ((x * 31 + y * 17) & 15);
}

// The middle block of a 3x3 grid, its neighbours' vectors scattered, every
// block over the bad-SAD limit; 4:2:0 chroma, and a field shift that moves
// the zero vector's luma only.
template <class Cost>
Visit visitWith(const Scenario &k) {
    ProbePlane pp(surface, 64);
    BlockSearchPlane &plane = pp.plane;
    std::vector<uint8_t> chromaSamples(16 * 4096);
    const uint8_t *chromaPhases[16];
    for (int i = 0; i < 16; ++i)
        chromaPhases[i] = &chromaSamples[size_t(i) * 4096 + 2048];
    plane.chroma = 1;
    plane.chromaShiftX = plane.chromaShiftY = 1;
    plane.sadKernelChroma = recordingChromaSad;
    plane.bytesPerSample = 1;
    for (int p = 1; p < 3; ++p) {
        plane.refSubPlanes[p] = chromaPhases;
        plane.refPitch[p] = 16;
    }
    g_chromaRefs.clear();
    plane.blocksX = plane.blocksY = 3;
    plane.blockCount = 9;
    plane.vectors.resize(9);
    for (int i = 0; i < 9; ++i)
        plane.vectors[size_t(i)] = BlockVector{(i * 5) % 7 - 3, (i * 3) % 5 - 2, 400 + 10 * i};
    plane.column = plane.row = 1;
    plane.blockIndex = 4;
    plane.scanDir = 1;
    plane.zeroVector = BlockVector{0, k.pel / 2, 0};
    plane.globalPredictor = BlockVector{2 * k.pel, -k.pel, 0};
    plane.predictor = BlockVector{1, -1, 300};
    plane.lambda = 64;
    plane.lsad = 400;
    plane.pnew = 20;
    plane.pzero = 10;
    plane.pglobal = 5;
    plane.searchType = k.searchType;
    plane.searchParam = k.searchParam;
    plane.tryMany = k.tryMany;
    plane.badSadLimit = 0;
    plane.badrange = k.badrange;
    if (k.pel == 1) {
        setReferenceOffsets<1>(plane);
        searchBlock<Cost, 1>(plane);
    } else if (k.pel == 2) {
        setReferenceOffsets<2>(plane);
        searchBlock<Cost, 2>(plane);
    } else {
        setReferenceOffsets<4>(plane);
        searchBlock<Cost, 4>(plane);
    }
    std::vector<ptrdiff_t> chromaRefs;
    for (const uint8_t *r : g_chromaRefs)
        chromaRefs.push_back(r - chromaSamples.data());
    return Visit{pp.probe.tried, chromaRefs, plane.best, plane.bestCost, plane.badSadCount};
}

template <class Mode>
void expectVisitsOfDct0(const Scenario &k, const Visit &dct0) {
    SCOPED_TRACE(testing::Message() << "dct " << Mode::dctMode);
    // A mode with its own vertical cross order departs from dct 0 wherever
    // the uneven multi-hexagon search runs (its own test below).
    if (umhCrossDownFirst<Mode>() && (k.searchType == 5 || k.badrange > 0))
        return;
    const Visit v = visitWith<ProbeCostAs<Mode>>(k);
    EXPECT_EQ(v.tried, dct0.tried);
    EXPECT_EQ(v.chromaRefs, dct0.chromaRefs);
    EXPECT_TRUE(v.best.x == dct0.best.x && v.best.y == dct0.best.y && v.best.sad == dct0.best.sad);
    EXPECT_EQ(v.bestCost, dct0.bestCost);
    EXPECT_EQ(v.badSadCount, dct0.badSadCount);
}

TEST(ModeVisits, EveryModeVisitsWhatDct0Visits) {
    for (int pel : {1, 2, 4}) {
        for (int type = 0; type <= 7; ++type) {
            for (const auto &[tryMany, badrange] : {std::pair{0, 0}, {1, -2}, {0, 3}}) {
                const Scenario k{pel, type, 3, pel == 1 ? tryMany : 0, badrange};
                SCOPED_TRACE(testing::Message() << "pel " << pel << " search " << type << " trymany " << k.tryMany
                                                << " badrange " << badrange);
                const Visit dct0 = visitWith<ProbeCostAs<SadCost>>(k);
                ASSERT_GT(dct0.tried.size(), 8u);
                // The zero vector's chroma: phase 0 at the block's own place.
                ASSERT_GE(dct0.chromaRefs.size(), 2u);
                EXPECT_EQ(dct0.chromaRefs[0], 2048);
                EXPECT_EQ(dct0.chromaRefs[1], 2048);
                std::apply([&](auto... mode) { (expectVisitsOfDct0<decltype(mode)>(k, dct0), ...); }, Modes{});
            }
        }
    }
}

template <class Mode>
void expectRingOrder() {
    SCOPED_TRACE(testing::Message() << "dct " << Mode::dctMode);
    ProbePlane pp([](int32_t, int32_t) -> int64_t { return 1000; });
    pp.start(0, 0);
    pp.plane.badrange = -2;
    researchBadBlock<ProbeCostAs<Mode>, 4>(pp.plane);
    // The rings of radius 1 and 5 at step 4 around (0, 0): sides (top and
    // bottom, then left and right) before the corners; then the closing
    // rings of radius 1, 2 and 3.
    const Points rings = {{-1, -1}, {-1, 1}, {1, -1},  {1, 1},  {-1, -5}, {-1, 5}, {3, -5}, {3, 5},
                          {-5, -1}, {5, -1}, {-5, 3},  {5, 3},  {-5, -5}, {-5, 5}, {5, -5}, {5, 5}};
    ASSERT_EQ(pp.probe.tried.size(), rings.size() + 8 + 16 + 24);
    EXPECT_EQ(Points(pp.probe.tried.begin(), pp.probe.tried.begin() + ptrdiff_t(rings.size())), rings);
}

TEST(ModeVisits, BadBlockRingsInTheirFixedOrder) {
    expectRingOrder<SadCost>();
    std::apply([](auto... mode) { (expectRingOrder<decltype(mode)>(), ...); }, Modes{});
}

} // namespace
} // namespace qn::test

namespace qn::test {
namespace {

template <class Mode>
Points umhCrossOf() {
    ProbePlane pp([](int32_t, int32_t) -> int64_t { return 1000; });
    pp.start(0, 0);
    searchUmh<ProbeCostAs<Mode>, 1>(pp.plane, 6, 0, 0);
    return Points(pp.probe.tried.begin(), pp.probe.tried.begin() + 12);
}

TEST(ModeVisits, OnlyDct8TriesTheVerticalCrossDownwardsFirst) {
    const Points horizontal = {{-1, 0}, {1, 0}, {-3, 0}, {3, 0}, {-5, 0}, {5, 0}};
    Points up = horizontal, down = horizontal;
    for (int32_t j : {1, 3, 5}) {
        up.insert(up.end(), {{0, -j}, {0, j}});
        down.insert(down.end(), {{0, j}, {0, -j}});
    }
    EXPECT_EQ(umhCrossOf<SadCost>(), up);
    EXPECT_EQ(umhCrossOf<HalfBlendCost>(), up);
    EXPECT_EQ(umhCrossOf<SadWeightedCost>(), up);
    EXPECT_EQ(umhCrossOf<SatdWeightedCost>(), down);
}

// A plane over a real reference buffer at pel 1, whose scripted kernels
// price the candidate vector their reference address belongs to.
struct VectorPricedPlane {
    static constexpr int kPitch = 64;
    struct Price {
        int32_t x, y;
        uint32_t sad, satd;
    };
    static inline std::vector<Price> prices;
    static inline const uint8_t *centre = nullptr;
    static inline uint32_t fallback = 5000;
    static inline int satdCalls = 0;
    std::vector<uint8_t> samples = std::vector<uint8_t>(kPitch * kPitch);
    const uint8_t *phases[1];
    BlockSearchPlane plane;

    static const Price *priceOf(const uint8_t *ref) {
        const ptrdiff_t offset = ref - centre;
        const int32_t y = int32_t((offset + kPitch * kPitch / 2 + kPitch / 2) / kPitch) - kPitch / 2;
        const int32_t x = int32_t(offset - ptrdiff_t(y) * kPitch);
        for (const Price &p : prices)
            if (p.x == x && p.y == y)
                return &p;
        return nullptr;
    }
    static uint32_t sadOf(const uint8_t *, intptr_t, const uint8_t *ref, intptr_t) {
        const Price *p = priceOf(ref);
        return p ? p->sad : fallback;
    }
    static uint32_t satdOf(const uint8_t *, intptr_t, const uint8_t *ref, intptr_t) {
        ++satdCalls;
        const Price *p = priceOf(ref);
        return p ? p->satd : fallback;
    }
    static inline uint8_t uMark = 0, vMark = 0;
    static uint32_t chromaOf(const uint8_t *src, intptr_t, const uint8_t *, intptr_t) { return src == &uMark ? 7 : 5; }

    // U blocks cost 7, V blocks 5, wherever they lie.
    void withChroma() {
        plane.chroma = 1;
        plane.chromaShiftX = plane.chromaShiftY = 1;
        plane.sadKernelChroma = chromaOf;
        plane.srcBlock[1] = &uMark;
        plane.srcBlock[2] = &vMark;
        for (int p = 1; p < 3; ++p) {
            plane.refSubPlanes[p] = phases;
            plane.refPitch[p] = kPitch;
        }
        setReferenceOffsets<1>(plane);
    }

    VectorPricedPlane(std::vector<Price> table, int32_t weight) {
        prices = std::move(table);
        satdCalls = 0;
        centre = samples.data() + kPitch * (kPitch / 2) + kPitch / 2;
        phases[0] = centre;
        plane.bytesPerSample = 1;
        plane.refSubPlanes[0] = phases;
        plane.refPitch[0] = kPitch;
        setReferenceOffsets<1>(plane);
        plane.sadKernel = sadOf;
        plane.satdKernel = satdOf;
        plane.minVx = plane.minVy = -20;
        plane.maxVx = plane.maxVy = 20;
        plane.dctBlendWeight = weight;
        plane.best = BlockVector{0, 0, 0};
        plane.bestCost = 1 << 20; // above every candidate
    }
};

TEST(ModeVisits, HalfBlendWeightChoosesTheHexagonsPath) {
    // (-2, 0): sad 100, satd 300; (2, 0): sad 110, satd 100; all else 5000.
    const struct {
        int32_t weight;
        int32_t x;
        int64_t cost;
    } rows[] = {{8, 2, 107}, {0, -2, 100}, {1, -2, 100}, {2, 2, 109}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "weight " << r.weight);
        VectorPricedPlane vp({{-2, 0, 100, 300}, {2, 0, 110, 100}}, r.weight);
        searchHexagon<HalfBlendCost, 1>(vp.plane, 2);
        EXPECT_EQ(vp.plane.best.x, r.x);
        EXPECT_EQ(vp.plane.best.y, 0);
        EXPECT_EQ(vp.plane.bestCost, r.cost);
        EXPECT_EQ(vp.plane.best.sad, r.cost);
        if (r.weight <= 1) {
            EXPECT_EQ(VectorPricedPlane::satdCalls, 0);
        }
    }
}

TEST(ModeVisits, HalfBlendTiesKeepTheFirstAndChromaStaysPlain) {
    // Weight 8: sad 100 with satd 60 or 61 both cost 90; the n-step search
    // tries (1, 0) before (0, 1), so (1, 0) stays whichever holds which.
    for (bool swap : {false, true}) {
        VectorPricedPlane vp({{1, 0, 100, swap ? 61u : 60u}, {0, 1, 100, swap ? 60u : 61u}}, 8);
        searchNStep<HalfBlendCost, 1>(vp.plane, 1);
        EXPECT_EQ(vp.plane.best.x, 1);
        EXPECT_EQ(vp.plane.best.y, 0);
        EXPECT_EQ(vp.plane.bestCost, 90);
    }
    // Chroma 7 + 5 joins unblended, with its own penalty: 90 + 22 + 12 + 3.
    for (int32_t pnew : {0, 64}) {
        VectorPricedPlane vp({{1, 0, 100, 60}}, 8);
        vp.withChroma();
        vp.plane.pnew = pnew;
        searchNStep<HalfBlendCost, 1>(vp.plane, 1);
        EXPECT_EQ(vp.plane.best.x, 1);
        EXPECT_EQ(vp.plane.best.sad, 102);
        EXPECT_EQ(vp.plane.bestCost, pnew ? 127 : 102);
    }
}

} // namespace
} // namespace qn::test
