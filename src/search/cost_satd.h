// SATD cost (dct 5): the luma match of a candidate is the SATD of the packed
// source block against its reference block, with no block preparation and
// no luma SAD anywhere.
#pragma once

#include "analysis/block_search_pyramid.h"

namespace qn {

// The plane's SATD of the packed source block against the reference block
// at ref. The plane has a SATD kernel: the filters refuse the one block size
// without one for every SATD mode.
inline int64_t satdLumaCost(const BlockSearchPlane &plane, const uint8_t *ref) {
    return plane.satdKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
}

struct SatdCost {
    static constexpr int32_t dctMode = 5;
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return satdLumaCost(plane, ref);
    }
};

} // namespace qn
