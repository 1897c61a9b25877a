// Adaptive DCT cost (dct 3): the plain SAD while the blocks' brightness
// matches, and once their luma sums differ, half the SAD with the SAD of
// the transformed blocks weighted by a quarter of the block width. The
// reference block is transformed only behind an open gate.
#pragma once

#include <cstdint>

#include "search/cost_dct.h"
#include "search/luma_gate.h"

namespace qn {

// sad / 2 + dctSad x blockWidth / 4, each quotient truncated.
inline int64_t adaptiveDctMix(int64_t sad, int64_t dctSad, int32_t blockWidth) {
    return sad / 2 + dctSad * blockWidth / 4;
}

struct AdaptiveDctCost : LumaGatedCost<AdaptiveDctCost> {
    static constexpr int32_t dctMode = 3;
    static constexpr int32_t gateShift = 5;
    static void prepareSource(BlockSearchPlane &plane) { transformSourceBlock(plane); }
    static int64_t mixFloor(int64_t sad) { return sad / 2; }
    static int64_t mixedCost(BlockSearchPlane &plane, const uint8_t *ref, int64_t sad) {
        return adaptiveDctMix(sad, transformedSad(plane, ref), plane.blockWidth);
    }
};

} // namespace qn
