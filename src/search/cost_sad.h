// Plain SAD cost (dct 0): no block preparation, the luma cost is the SAD of
// the packed source block against the reference block.
#pragma once

#include "analysis/block_search_pyramid.h"

namespace qn {

struct SadCost {
    static constexpr int32_t dctMode = 0;
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
    }
};

} // namespace qn
