// Adaptive SATD-weighted cost (dct 8): the plain SAD while the blocks' luma
// sums lie within 1/32 of their total, and once they differ, a quarter of
// the SAD with three quarters of the SATD.
#pragma once

#include <cstdint>

#include "search/cost_satd.h"
#include "search/luma_gate.h"

namespace qn {

// (sad >> 2) + (satd >> 1) + (satd >> 2), each term truncated apart.
inline int64_t satdWeightedMix(int64_t sad, int64_t satd) { return (sad >> 2) + (satd >> 1) + (satd >> 2); }

struct SatdWeightedCost : LumaGatedCost<SatdWeightedCost> {
    static constexpr int32_t dctMode = 8;
    static constexpr int32_t gateShift = 5;
    // Its uneven multi-hexagon search tries each vertical pair downwards first.
    static constexpr bool umhCrossDownFirst = true;
    static void prepareSource(BlockSearchPlane &) {}
    static int64_t mixFloor(int64_t sad) { return satdWeightedMix(sad, satdFloor(sad)); }
    static int64_t mixedCost(BlockSearchPlane &plane, const uint8_t *ref, int64_t sad) {
        return satdWeightedMix(sad, satdLumaCost(plane, ref));
    }
};

} // namespace qn
