// Adaptive DCT mix cost (dct 4): the plain SAD while the blocks' brightness
// matches, and once their luma sums differ, three eighths of the width-
// weighted SAD of the transformed blocks with a quarter of the plain SAD.
// The reference block is transformed only behind an open gate.
#pragma once

#include <cstdint>

#include "search/cost_dct.h"
#include "search/luma_gate.h"

namespace qn {

// With t = dctSad x blockWidth: t / 4 + sad / 4 + t / 8, each quotient
// truncated apart (t reaches about 2^37 for 128-wide 16-bit blocks).
inline int64_t adaptiveDctMixWide(int64_t sad, int64_t dctSad, int32_t blockWidth) {
    const int64_t t = dctSad * blockWidth;
    return t / 4 + sad / 4 + t / 8;
}

struct AdaptiveDctMixCost : LumaGatedCost<AdaptiveDctMixCost> {
    static constexpr int32_t dctMode = 4;
    static constexpr int32_t gateShift = 5;
    static void prepareSource(BlockSearchPlane &plane) { transformSourceBlock(plane); }
    static int64_t mixFloor(int64_t sad) { return sad / 4; }
    static int64_t mixedCost(BlockSearchPlane &plane, const uint8_t *ref, int64_t sad) {
        return adaptiveDctMixWide(sad, transformedSad(plane, ref), plane.blockWidth);
    }
};

} // namespace qn
