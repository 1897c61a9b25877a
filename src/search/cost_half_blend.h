// Half-weight SAD and SATD blend (dct 9): the SAD blended in sixteenths with
// the SATD by half the level's weight, which follows the frame pair's mean
// luma change; at weights 0 and 1 the plain SAD, without the SATD kernel.
#pragma once

#include <cstdint>

#include "search/cost_blend.h"
#include "search/cost_satd.h"

namespace qn {

struct HalfBlendCost {
    static constexpr int32_t dctMode = 9;
    // The weight is fixed for a whole level, so a vector's cost is too.
    static constexpr bool reusesPrices = true;
    // A pattern point whose blend cannot undercut the best by its floor is
    // turned down before the SATD kernel runs.
    static constexpr bool floorsCost = true;
    static void prepareBlock(BlockSearchPlane &) {}
    template <class Rejects>
    static int64_t lumaCostUnless(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t,
                                  const Rejects &rejects) {
        const int64_t sad = plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
        const int32_t weight = plane.dctBlendWeight;
        if (weight <= 1)
            return sad;
        const int32_t half = weight / 2;
        const int64_t floor = blendedLumaCost(sad, satdFloor(sad), half);
        if (rejects(floor))
            return floor;
        return blendedLumaCost(sad, satdLumaCost(plane, ref), half);
    }
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t x, int32_t y) {
        return lumaCostUnless(plane, ref, x, y, [](int64_t) { return false; });
    }
};

} // namespace qn
