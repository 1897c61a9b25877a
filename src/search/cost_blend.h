// SAD and DCT blend (dct 2): the plain SAD blended in sixteenths with the
// DCT cost, by the level's weight (0 to 16), which follows the frame pair's
// mean luma change; at weight 0 the reference block is not transformed.
#pragma once

#include <cstdint>

#include "search/cost_dct.h"

namespace qn {

// (sad x (16 - w) + full x w) / 16, rounded down (both are non-negative);
// full is the DCT cost in dct 2, the SATD in dct 6.
inline int64_t blendedLumaCost(int64_t sad, int64_t full, int32_t weight) {
    return (sad * (16 - weight) + full * weight) / 16;
}

// The plane's SAD of the reference block at ref blended with full(), the
// mode's full cost of that block, by the level's weight; full is not taken
// at weight 0.
template <class Full>
inline int64_t sadBlendedWith(BlockSearchPlane &plane, const uint8_t *ref, const Full &full) {
    const int64_t sad = plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
    const int32_t weight = plane.dctBlendWeight;
    if (weight <= 0)
        return sad;
    return blendedLumaCost(sad, full(), weight);
}

struct BlendCost {
    static constexpr int32_t dctMode = 2;
    // The weight is fixed for a whole level, so a vector's cost is too.
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &plane) { transformSourceBlock(plane); }
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return sadBlendedWith(plane, ref, [&] { return dctLumaCost(plane, ref); });
    }
};

} // namespace qn
