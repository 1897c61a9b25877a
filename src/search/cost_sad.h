// Plain SAD cost (dct 0): no block preparation, the luma cost is the SAD of
// the packed source block against the reference block.
#pragma once

#include "analysis/block_search_pyramid.h"

namespace qn {

struct SadCost {
    static constexpr int32_t dctMode = 0;
    static constexpr bool reusesPrices = true;
    static constexpr bool lumaIsSad = true;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
    }
};

// The plain SAD cost with the plane's kernels known at compile time:
// Kernels::luma and Kernels::chromaPair compute what the selected kernels
// compute, and the search calls them directly, inlined, instead of through
// the plane's pointers. Chosen per level only where the plane's pointers
// are those kernels (see levelSearchFor).
// Kernels::chromaPair prices U and V of one candidate from packed source
// blocks (Kernels::packsChroma is true).
template <class Kernels>
struct SadCostFixed : SadCost {
    static constexpr bool packsChroma = Kernels::packsChroma;
    static constexpr int sampleBytes = Kernels::sampleBytes;
    // Inlined, the single kernels price a step's points faster than the
    // multi-block kernels through the plane's pointers.
    static constexpr bool lumaIsSad = false;
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return Kernels::luma(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
    }
    static int64_t chromaPairSad(const BlockSearchPlane &plane, const uint8_t *refU, const uint8_t *refV) {
        return Kernels::chromaPair(plane.srcBlock[1], refU, plane.refPitch[1], plane.srcBlock[2], refV,
                                   plane.refPitch[2]);
    }
};

} // namespace qn
