// A cost policy that lets the search reuse prices: the start candidates of
// a block that share a vector are priced once, the zero vector's chroma
// (taken without the field shift) is never passed off as its vector's own,
// a new block prices afresh, and the result equals that of the same policy
// priced every time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "probe_cost.h"

namespace qn::test {
namespace {

struct ReusingProbeCost : ProbeCost {
    static constexpr bool reusesPrices = true;
};

std::vector<const uint8_t *> g_chromaRefs;
uint32_t recordingChromaSad(const uint8_t *, intptr_t, const uint8_t *ref, intptr_t) {
    g_chromaRefs.push_back(ref);
    return 7;
}

// One block of a 1x1 grid, pel 2, 4:4:4 chroma, field shift 1; the coarse
// predictor and every neighbour sit on the zero vector's luma (0, 1).
struct Block : ProbePlane {
    std::vector<uint8_t> chromaSamples = std::vector<uint8_t>(4 * 4096);
    const uint8_t *chromaPhases[4];

    Block() : ProbePlane([](int32_t x, int32_t y) { return 1000 + 10 * std::abs(x) + 3 * std::abs(y - 1); }) {
        plane.blocksX = plane.blocksY = plane.blockCount = 1;
        plane.vectors.assign(1, BlockVector{0, 1, 0});
        plane.zeroVector = BlockVector{0, 1, 0};
        plane.globalPredictor = BlockVector{0, 0, 0};
        plane.predictor = BlockVector{0, 1, 0};
        plane.lsad = 400;
        plane.searchType = -1; // no refinement
        plane.tryMany = 1;     // every start candidate priced in full
        plane.chroma = 1;
        plane.chromaShiftX = plane.chromaShiftY = 0;
        plane.sadKernelChroma = recordingChromaSad;
        for (int k = 0; k < 4; ++k)
            chromaPhases[k] = &chromaSamples[size_t(k) * 4096];
        for (int p = 1; p < 3; ++p) {
            plane.refSubPlanes[p] = chromaPhases;
            plane.refPitch[p] = 64;
        }
    }
};

TEST(SearchPricedOnce, SharedStartVectorsArePricedOncePerBlock) {
    Block plain;
    g_chromaRefs.clear();
    setReferenceOffsets<2>(plain.plane);
    searchBlock<ProbeCost, 2>(plain.plane);
    EXPECT_EQ(plain.probe.tried.size(), 7u);
    EXPECT_EQ(g_chromaRefs.size(), 14u);

    Block reusing;
    g_chromaRefs.clear();
    setReferenceOffsets<2>(reusing.plane);
    searchBlock<ReusingProbeCost, 2>(reusing.plane);
    EXPECT_EQ(reusing.probe.tried, (Points{{0, 1}, {0, 0}}));
    // Zero vector: chroma at (0, 0), phase 0, kept apart from (0, 1)'s own;
    // the global (0, 0) at phase 0; (0, 1)'s own chroma at phase 2, once.
    const uint8_t *p0 = reusing.chromaPhases[0], *p2 = reusing.chromaPhases[2];
    EXPECT_EQ(g_chromaRefs, (std::vector<const uint8_t *>{p0, p0, p0, p0, p2, p2}));

    EXPECT_EQ(reusing.plane.best.x, plain.plane.best.x);
    EXPECT_EQ(reusing.plane.best.y, plain.plane.best.y);
    EXPECT_EQ(reusing.plane.best.sad, plain.plane.best.sad);
    EXPECT_EQ(reusing.plane.bestCost, plain.plane.bestCost);

    // The next block starts with no prices.
    reusing.probe.tried.clear();
    setReferenceOffsets<2>(reusing.plane);
    searchBlock<ReusingProbeCost, 2>(reusing.plane);
    EXPECT_EQ(reusing.probe.tried, (Points{{0, 1}, {0, 0}}));
}

} // namespace
} // namespace qn::test
