// The plain SAD search (dct 0) with the kernels of the common 8-bit block
// sizes called directly: 8x8 (4x4 chroma of 4:2:0), where the calls through
// the plane's pointers cost about as much as the kernels, and 16x16 (8x8
// chroma). The SSE2 bodies are inlined; the AVX2 luma kernel of 16x16 stays
// a call of its own, to code built for AVX2 alone.
#include "kernels/x86/sad_sse2_body.h"
#include "search/block_search.h"
#include "search/cost_sad.h"
#include "search/level_recalculate.h"
#include "search/level_search.h"

namespace qn {

// sad8x8u8Sse2 and sad4x4Mmx2 (which reads chroma in place; here it is
// packed, so each source block is one load).
struct SadKernels8x8Sse2 {
    static constexpr bool packsChroma = true;
    static constexpr int sampleBytes = 1;
    static uint32_t luma(const uint8_t *src, intptr_t, const uint8_t *ref, intptr_t refPitch) {
        return sse2::sadU8Packed<8, 8>(src, ref, refPitch);
    }
    static uint32_t chromaPair(const uint8_t *srcU, const uint8_t *refU, intptr_t pitchU, const uint8_t *srcV,
                               const uint8_t *refV, intptr_t pitchV) {
        return sse2::sad4x4PackedPair(srcU, refU, pitchU, srcV, refV, pitchV);
    }
};

// sad16x16Avx2 and sad8x8u8Sse2.
struct SadKernels16x16Avx2 {
    static constexpr bool packsChroma = true;
    static constexpr int sampleBytes = 1;
    static uint32_t luma(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) {
        return sad16x16Avx2(src, srcPitch, ref, refPitch);
    }
    static uint32_t chromaPair(const uint8_t *srcU, const uint8_t *refU, intptr_t pitchU, const uint8_t *srcV,
                               const uint8_t *refV, intptr_t pitchV) {
        return sse2::sadU8PackedPair<8, 8>(srcU, refU, pitchU, srcV, refV, pitchV);
    }
};

QN_INSTANTIATE_LEVEL_DRIVERS(SadCostFixed<SadKernels8x8Sse2>)
QN_INSTANTIATE_LEVEL_DRIVERS(SadCostFixed<SadKernels16x16Avx2>)

} // namespace qn
