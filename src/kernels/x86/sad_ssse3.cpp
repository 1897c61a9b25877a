// 16-wide 8-bit SAD kernels for processors on which a 16-byte load across a
// 64-byte cache line is slow: such rows of the second block are read as two
// aligned loads joined by a byte-align shift, which needs every row of the
// second block at the same offset from a 16-byte boundary: a refPitch that is
// not a multiple of 16 takes the plain path instead of faulting.
#include <tmmintrin.h>

#include <array>
#include <utility>

#include "kernels/sad.h"

namespace qn {

namespace {

using RowLoop = uint32_t (*)(const uint8_t *src, intptr_t srcPitch, const uint8_t *aligned, intptr_t refPitch);

// aligned = ref - K, a 16-byte boundary; each row's 16 bytes start K bytes in.
template <int K, int H>
uint32_t sad16xHSplit(const uint8_t *src, intptr_t srcPitch, const uint8_t *aligned, intptr_t refPitch) {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; ++y) {
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i *>(aligned));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i *>(aligned + 16));
        const __m128i r = _mm_alignr_epi8(hi, lo, K);
        const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i *>(src));
        acc = _mm_add_epi16(acc, _mm_sad_epu8(s, r));
        src += srcPitch;
        aligned += refPitch;
    }
    acc = _mm_add_epi16(acc, _mm_unpackhi_epi64(acc, acc));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

template <int H, int... K>
constexpr auto makeSplitLoops(std::integer_sequence<int, K...>) {
    return std::array<RowLoop, sizeof...(K)>{sad16xHSplit<K, H>...};
}

template <int H>
constexpr auto kSplitLoops = makeSplitLoops<H>(std::make_integer_sequence<int, 16>{});

template <int H, SadKernel Plain>
uint32_t sad16xHLineSplit(const uint8_t *src, intptr_t srcPitch, const uint8_t *ref, intptr_t refPitch) noexcept {
    const uintptr_t line = reinterpret_cast<uintptr_t>(ref) & 63;
    if ((line & 0x37) <= 0x30 || (refPitch & 15) != 0)
        return Plain(src, srcPitch, ref, refPitch); // the row stays inside its line
    const uintptr_t k = reinterpret_cast<uintptr_t>(ref) & 15;
    return kSplitLoops<H>[k](src, srcPitch, ref - k, refPitch);
}

} // namespace

uint32_t sad16x8LineSplitSsse3(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHLineSplit<8, sad16x8Sse2>(s, sp, r, rp);
}
uint32_t sad16x16LineSplitSsse3(const uint8_t *s, intptr_t sp, const uint8_t *r, intptr_t rp) noexcept {
    return sad16xHLineSplit<16, sad16x16Sse2>(s, sp, r, rp);
}

} // namespace qn
