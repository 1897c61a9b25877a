// SAD and SATD blend (dct 6): the plain SAD blended in sixteenths with the
// SATD by the level's weight (0 to 16, from the frame pair's mean luma
// change; 8 in the re-search); at weight 0 no SATD is taken.
#pragma once

#include <cstdint>

#include "search/cost_blend.h"
#include "search/cost_satd.h"

namespace qn {

struct SatdBlendCost {
    static constexpr int32_t dctMode = 6;
    // The weight is fixed for a whole level, so a vector's cost is too.
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return sadBlendedWith(plane, ref, [&] { return satdLumaCost(plane, ref); });
    }
};

} // namespace qn
