// Adaptive SAD-weighted cost (dct 10): the plain SAD while the blocks' luma
// sums lie within 1/16 of their total, and once they differ, three quarters
// of the SAD with a quarter of the SATD.
#pragma once

#include <cstdint>

#include "search/cost_satd.h"
#include "search/luma_gate.h"

namespace qn {

// (sad >> 1) + (sad >> 2) + (satd >> 2), each term truncated apart.
inline int64_t sadWeightedMix(int64_t sad, int64_t satd) { return (sad >> 1) + (sad >> 2) + (satd >> 2); }

struct SadWeightedCost : LumaGatedCost<SadWeightedCost> {
    static constexpr int32_t dctMode = 10;
    static constexpr int32_t gateShift = 4;
    static void prepareSource(BlockSearchPlane &) {}
    static int64_t mixFloor(int64_t sad) { return sadWeightedMix(sad, satdFloor(sad)); }
    static int64_t mixedCost(BlockSearchPlane &plane, const uint8_t *ref, int64_t sad) {
        return sadWeightedMix(sad, satdLumaCost(plane, ref));
    }
};

} // namespace qn
