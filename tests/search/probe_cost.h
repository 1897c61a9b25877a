// A cost policy for pattern tests: the luma cost of a candidate is a
// function of its vector, and every priced candidate is recorded, so a test
// sees exactly which points a pattern tried and in what order.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "analysis/block_search_pyramid.h"
#include "search/block_search.h"

namespace qn::test {

struct Probe {
    std::function<int64_t(int32_t, int32_t)> cost;
    std::vector<std::pair<int32_t, int32_t>> tried;
};

struct ProbeCost {
    static constexpr int32_t dctMode = 0;
    static inline thread_local Probe *probe = nullptr;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &, const uint8_t *, int32_t x, int32_t y) {
        probe->tried.emplace_back(x, y);
        return probe->cost(x, y);
    }
};

// The probe with the flags of a real cost mode: it prices as scripted and
// searches as that mode does.
template <class Mode>
struct ProbeCostAs : ProbeCost {
    static constexpr int32_t dctMode = Mode::dctMode;
    static constexpr bool reusesPrices = qn::reusesPrices<Mode>();
    static constexpr bool umhCrossDownFirst = qn::umhCrossDownFirst<Mode>();
};

// A plane whose candidates cost probe.cost(x, y): luma only, no penalty, no
// motion distance, wide bounds. Reference addresses all collapse onto one
// dummy sample (bytesPerSample and pitches 0), since the probe never reads.
struct ProbePlane {
    BlockSearchPlane plane;
    Probe probe;
    const uint8_t *phases[16];
    uint8_t sample = 0;

    explicit ProbePlane(std::function<int64_t(int32_t, int32_t)> cost, int32_t bound = 1000) {
        probe.cost = std::move(cost);
        ProbeCost::probe = &probe;
        for (auto &p : phases)
            p = &sample;
        plane.bytesPerSample = 0;
        for (int p = 0; p < 3; ++p) {
            plane.refSubPlanes[p] = phases;
            plane.refPitch[p] = 0;
        }
        // Every candidate of any pel reads the one probe sample.
        setReferenceOffsets<4>(plane);
        plane.minVx = plane.minVy = -bound;
        plane.maxVx = plane.maxVy = bound;
        plane.lambda = 0;
        plane.pnew = 0;
        plane.chroma = 0;
        plane.sadCeiling = 1 << 30;
    }
    ~ProbePlane() { ProbeCost::probe = nullptr; }

    // best = (x, y) at its own cost; the log starts empty.
    void start(int32_t x, int32_t y) {
        const int64_t c = probe.cost(x, y);
        plane.best = BlockVector{x, y, c};
        plane.bestCost = c;
        probe.tried.clear();
    }
    std::pair<int32_t, int32_t> best() const { return {plane.best.x, plane.best.y}; }
};

using Points = std::vector<std::pair<int32_t, int32_t>>;

} // namespace qn::test
