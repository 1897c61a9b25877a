// SAD and DCT blend (dct 2): the plain SAD blended in sixteenths with the
// DCT cost, by the level's weight (0 to 16), which follows the frame pair's
// mean luma change; at weight 0 the reference block is not transformed.
#pragma once

#include <cstdint>

#include "search/cost_dct.h"

namespace qn {

// (sad x (16 - w) + dctCost x w) / 16, rounded down (both are non-negative).
inline int64_t blendedLumaCost(int64_t sad, int64_t dctCost, int32_t weight) {
    return (sad * (16 - weight) + dctCost * weight) / 16;
}

struct BlendCost {
    static constexpr int32_t dctMode = 2;
    // The weight is fixed for a whole level, so a vector's cost is too.
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &plane) { transformSourceBlock(plane); }
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        const int64_t sad = plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
        const int32_t weight = plane.dctBlendWeight;
        if (weight <= 0)
            return sad;
        return blendedLumaCost(sad, dctLumaCost(plane, ref), weight);
    }
};

} // namespace qn
