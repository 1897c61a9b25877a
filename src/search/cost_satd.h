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

// What the SATD is at least, known from the SAD before the SATD kernel runs.
// Each 4x4 Hadamard coefficient is at most the tile's SAD and their squares
// sum to 16 times its squared differences, so a tile's halved coefficient
// sum lies between half its SAD and eight times it. Below 2^29 the SAD
// keeps the kernel's 32-bit SATD from wrapping, and then sad >> 1 is a
// floor of it; above, nothing is known.
inline int64_t satdFloor(int64_t sad) { return sad < (int64_t(1) << 29) ? sad >> 1 : 0; }

struct SatdCost {
    static constexpr int32_t dctMode = 5;
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &) {}
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return satdLumaCost(plane, ref);
    }
};

} // namespace qn
