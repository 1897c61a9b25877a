// DCT cost (dct 1): the luma match is judged on transformed blocks. Each
// block's source is transformed once, before its first candidate; every
// priced candidate transforms its own reference block.
#pragma once

#include <cstdint>

#include "analysis/block_search_pyramid.h"
#include "kernels/block_dct.h"
#include "kernels/sample_access.h"

namespace qn {

// The packed luma source block into srcDctBlock.
inline void transformSourceBlock(BlockSearchPlane &plane) {
    transformBlock(plane.dct, plane.srcBlock[0], plane.srcPitch[0], plane.srcDctBlock.get(), plane.dctBlockPitch);
}

// The reference block at ref transformed into refDctBlock, and its SAD
// against srcDctBlock.
inline uint32_t transformedSad(BlockSearchPlane &plane, const uint8_t *ref) {
    uint8_t *dst = plane.refDctBlock.get();
    const int32_t pitch = plane.dctBlockPitch;
    transformBlock(plane.dct, ref, int32_t(plane.refPitch[0]), dst, pitch);
    return plane.sadKernel(plane.srcDctBlock.get(), pitch, dst, pitch);
}

// The reference block at ref, transformed, against srcDctBlock: their SAD
// with the DC difference counted three more times, times half the block
// width. (Below 2^31 before the scaling at every size and depth.)
inline int64_t dctLumaCost(BlockSearchPlane &plane, const uint8_t *ref) {
    const uint32_t sad = transformedSad(plane, ref);
    const uint8_t *src = plane.srcDctBlock.get();
    const uint8_t *dst = plane.refDctBlock.get();
    const int32_t dc = plane.bytesPerSample == 1 ? int32_t(src[0]) - int32_t(dst[0])
                                                 : int32_t(loadSample<uint16_t>(src)) - int32_t(loadSample<uint16_t>(dst));
    const uint32_t total = sad + 3u * uint32_t(dc < 0 ? -dc : dc);
    return int64_t(uint64_t(total)) * plane.blockWidth / 2;
}

struct DctCost {
    static constexpr int32_t dctMode = 1;
    // The cost depends only on the candidate once the source is transformed.
    static constexpr bool reusesPrices = true;
    static void prepareBlock(BlockSearchPlane &plane) { transformSourceBlock(plane); }
    static int64_t lumaCost(BlockSearchPlane &plane, const uint8_t *ref, int32_t, int32_t) {
        return dctLumaCost(plane, ref);
    }
};

} // namespace qn
