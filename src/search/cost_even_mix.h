// Adaptive even mix (dct 7): the plain SAD while the blocks' brightness
// matches, and once their luma sums differ, half the SAD with half the
// SATD. The SATD is taken only behind an open gate.
#pragma once

#include <cstdint>

#include "search/cost_satd.h"
#include "search/luma_gate.h"

namespace qn {

// (sad >> 1) + (satd >> 1): each halved, dropping its low bit, before the sum.
inline int64_t adaptiveMixCost(int64_t sad, int64_t satd) { return (sad >> 1) + (satd >> 1); }

struct EvenMixCost : LumaGatedCost<EvenMixCost> {
    static constexpr int32_t dctMode = 7;
    static constexpr int32_t gateShift = 5;
    static void prepareSource(BlockSearchPlane &) {}
    static int64_t mixFloor(int64_t sad) { return sad >> 1; }
    static int64_t mixedCost(BlockSearchPlane &plane, const uint8_t *ref, int64_t sad) {
        return adaptiveMixCost(sad, satdLumaCost(plane, ref));
    }
};

} // namespace qn
