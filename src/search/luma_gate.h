// The luma-sum gate of the adaptive cost modes: a candidate is priced by its
// plain SAD while its reference block's luma sum stays close to the source
// block's, and by the mode's mix once the two sums differ by more than
// their total >> the mode's shift.
#pragma once

#include <cstdint>

#include "analysis/block_search_pyramid.h"

namespace qn {

// |a - b| > (a + b) >> shift, strict. Wide: the sum of two luma sums of the
// largest block at 16 bits fits int32, but only just.
inline bool lumaSumsDiffer(int32_t a, int32_t b, int32_t shift) {
    const int64_t difference = a > b ? int64_t(a) - b : int64_t(b) - a;
    return difference > ((int64_t(a) + b) >> shift);
}

// A gated cost policy; the mode derives from it and provides
//   static constexpr int32_t dctMode, gateShift;
//   static void prepareSource(BlockSearchPlane &);   // once per block, before the source luma sum
//   static int64_t mixFloor(int64_t sad);   // what the mix costs at least, from its SAD part
//   static int64_t mixedCost(BlockSearchPlane &, const uint8_t *ref, int64_t sad);   // gate open
template <class Mode>
struct LumaGatedCost {
    // Once the block is prepared, a vector's cost depends on nothing else.
    static constexpr bool reusesPrices = true;
    // A pattern point whose mix floor already fails it is not transformed.
    static constexpr bool floorsCost = true;
    static void prepareBlock(BlockSearchPlane &plane) {
        Mode::prepareSource(plane);
        plane.srcLumaSum = int32_t(plane.lumaSumKernel(plane.srcBlock[0], plane.srcPitch[0]));
    }
    template <class Rejects>
    static int64_t lumaCostUnless(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t,
                                  const Rejects &rejects) {
        plane.refLumaSum = int32_t(plane.lumaSumKernel(ref, plane.refPitch[0]));
        const int64_t sad = plane.sadKernel(plane.srcBlock[0], plane.srcPitch[0], ref, plane.refPitch[0]);
        if (!lumaSumsDiffer(plane.srcLumaSum, plane.refLumaSum, Mode::gateShift))
            return sad;
        const int64_t floor = Mode::mixFloor(sad);
        if (rejects(floor))
            return floor;
        return Mode::mixedCost(plane, ref, sad);
    }
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t x, int32_t y) {
        return lumaCostUnless(plane, ref, x, y, [](int64_t) { return false; });
    }
};

} // namespace qn
